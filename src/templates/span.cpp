/*
 * Turns a written span into milliseconds. parse_span cuts the trimmed text at its first ASCII
 * letter, reads what stands before it as the count and hands the rest to span_unit_millis for the
 * factor. Neither function keeps state, and both answer nothing instead of a partial result.
 */
#include "templates/span.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "core/unicode_text.hpp"

namespace corvane::templates {

// The match is exact and minds case, so "5 M" has no unit here.
std::optional<std::int64_t> span_unit_millis(std::string_view word) {
  struct Unit {
    std::int64_t millis;
    std::array<std::string_view, 6> words;
  };
  static constexpr Unit units[] = {
      {1, {"ms", "milli", "millis", "millisecond", "milliseconds"}},
      {1'000, {"", "s", "sec", "secs", "second", "seconds"}},
      {60'000, {"m", "min", "mins", "minute", "minutes"}},
      {3'600'000, {"h", "hr", "hrs", "hour", "hours"}},
      {86'400'000, {"d", "day", "days"}},
      {604'800'000, {"w", "wk", "week", "weeks"}},
  };
  for (const auto& unit : units) {
    for (std::size_t k = 0; k < unit.words.size(); ++k) {
      // Unused slots are empty too; only the seconds row lists the empty word first.
      if (unit.words[k] == word && (!word.empty() || (unit.millis == 1'000 && k == 0))) {
        return unit.millis;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_span(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  std::size_t letter = 0;
  while (letter < text.size() &&
         !((text[letter] >= 'a' && text[letter] <= 'z') || (text[letter] >= 'A' && text[letter] <= 'Z'))) {
    ++letter;
  }
  std::string_view number = text::trim_unicode_whitespace(text.substr(0, letter));
  // With no letter in the text this is empty, which means seconds: "90" gives 90,000.
  const std::string_view unit = text.substr(letter);
  // from_chars takes a minus but refuses a plus, so one plus is dropped first.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.starts_with('+')) return std::nullopt;
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
  // The end check refuses "1.5h", where from_chars reads 1 and stops at the point.
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  auto millis = span_unit_millis(unit);
  if (!millis) return std::nullopt;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(count, *millis, &out)) return std::nullopt;
  return out;
}

}  // namespace corvane::templates
