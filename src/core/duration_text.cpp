/*
 * Turns short texts such as "1h 30m" into seconds and nanoseconds, and such a length back into
 * text. parse_duration deals with trimming and the bare "0", then hands the text to a Reader,
 * which walks it once from left to right and adds up its number and unit pairs in nanoseconds;
 * parse_delay puts JSON numbers and strings in front of that. Sums are kept in 128 bits and cut
 * down to 64-bit seconds only after a range check, so none of them wraps round. Fractions are
 * worked out in integers too, and one that would need rounding is refused.
 */
#include "core/duration_text.hpp"

#include <array>
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane {
namespace {

// Wide enough for the largest single item: 2^64 years in nanoseconds stay below 2^119.
// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t nanos_per_second = 1'000'000'000;
constexpr std::string_view micro_sign = "\xC2\xB5";  // U+00B5, as in "µs"

// Shared by two kinds of refusal: a number or total past the 64-bit range, and a fraction that
// does not come out whole.
constexpr std::string_view too_large =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

struct Unit {
  std::string_view name;
  std::uint64_t nanos;  // length of one unit
  // Matters only under whole_seconds_from_hours, where item_nanos reckons the fraction of such a
  // unit in seconds instead of nanoseconds.
  bool large;           // hours and longer
};

constexpr std::uint64_t sec = nanos_per_second;
// Names are matched exactly, case included: "m" is a minute and "M" a month. The units marked
// large must be whole multiples of sec, because item_nanos divides their length by it. A month is
// 30.44 days and a year 365.25, so twelve months are 2,592 s longer than a year.
constexpr std::array<Unit, 40> units{{
    {"ns", 1, false}, {"nsec", 1, false}, {"nanos", 1, false},
    {"us", 1'000, false}, {"\xC2\xB5s", 1'000, false}, {"usec", 1'000, false},
    {"ms", 1'000'000, false}, {"msec", 1'000'000, false}, {"millis", 1'000'000, false},
    {"s", sec, false}, {"sec", sec, false}, {"secs", sec, false}, {"second", sec, false},
    {"seconds", sec, false},
    {"m", 60 * sec, false}, {"min", 60 * sec, false}, {"mins", 60 * sec, false},
    {"minute", 60 * sec, false}, {"minutes", 60 * sec, false},
    {"h", 3'600 * sec, true}, {"hr", 3'600 * sec, true}, {"hrs", 3'600 * sec, true},
    {"hour", 3'600 * sec, true}, {"hours", 3'600 * sec, true},
    {"d", 86'400 * sec, true}, {"day", 86'400 * sec, true}, {"days", 86'400 * sec, true},
    {"w", 604'800 * sec, true}, {"wk", 604'800 * sec, true}, {"wks", 604'800 * sec, true},
    {"week", 604'800 * sec, true}, {"weeks", 604'800 * sec, true},
    {"M", 2'630'016 * sec, true}, {"month", 2'630'016 * sec, true},
    {"months", 2'630'016 * sec, true},
    {"y", 31'557'600 * sec, true}, {"yr", 31'557'600 * sec, true},
    {"yrs", 31'557'600 * sec, true}, {"year", 31'557'600 * sec, true},
    {"years", 31'557'600 * sec, true},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Good for one read(), since pos_ only moves forward and is never reset. It keeps a view of the
// text, which must outlive it; the offsets in its messages are byte positions in that view.
class Reader {
 public:
  Reader(std::string_view text, DurationGrammar grammar) : s_(text), grammar_(grammar) {}

  // Leading white space is skipped whatever the grammar says about trimming, so a text of blanks
  // alone is reported as empty.
  std::expected<TextDuration, std::string> read() {
    skip_space();
    if (pos_ == s_.size()) return fail("value was empty");
    u128 total = 0;  // nanoseconds
    while (pos_ < s_.size()) {
      // Reached at the start and after an item's trailing white space: "-5s" fails at 0 and "1h x"
      // at 3. In "1h-" the stray character touches the unit, so read_item has already refused it
      // as invalid.
      if (!is_digit(s_[pos_])) return fail(fmt::format("expected number at {}", pos_));
      auto item = read_item();
      if (!item) return std::unexpected(std::move(item.error()));
      total += *item;
      // Checked after each item, not once at the end: the total so far then stays below 2^94, and
      // adding one more item of under 2^119 cannot overflow. It also makes the narrowing casts
      // below exact.
      if (total / nanos_per_second > std::numeric_limits<std::uint64_t>::max()) {
        return fail(too_large);
      }
    }
    return TextDuration{static_cast<std::uint64_t>(total / nanos_per_second),
                        static_cast<std::uint32_t>(total % nanos_per_second)};
  }

 private:
  // Returns the bare unexpected, which converts to the result type of read() as well as to that of
  // the item readers.
  static std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
  }

  // Length of the white space character at `pos`, 0 when there is none.
  std::size_t space_at(std::size_t pos) const {
    const auto cp = text::decode_utf8_at(s_, pos);
    return cp && text::is_unicode_whitespace(cp->value) ? cp->length : 0;
  }

  void skip_space() {
    while (std::size_t n = space_at(pos_)) pos_ += n;
  }

  // Length of the unit letter at `pos` (ASCII letters and the micro sign), 0 when none.
  std::size_t letter_at(std::size_t pos) const {
    // The loop over a unit's letters runs up to the end of the text, so the end must count as no
    // letter.
    if (pos >= s_.size()) return 0;
    if (is_ascii_letter(s_[pos])) return 1;
    return s_.substr(pos).starts_with(micro_sign) ? micro_sign.size() : 0;
  }

  // One number and its unit; leaves pos_ at the next item or the end.
  std::expected<u128, std::string> read_item() {
    std::uint64_t whole = 0;
    // Kept as text because trailing zeros are dropped before its digits are counted; "1.50h" and
    // "1.5h" are the same.
    std::string fraction;
    bool in_fraction = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (is_digit(c)) {
        if (in_fraction) {
          fraction += c;
        } else {
          const auto digit = static_cast<std::uint64_t>(c - '0');
          // Tests before multiplying, so `whole` never wraps: 18446744073709551615 is still taken,
          // while the same number ending in 6 is refused.
          if (whole > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return fail(too_large);
          }
          whole = whole * 10 + digit;
        }
        ++pos_;
      } else if (c == '.' && grammar_.fractions && !in_fraction && pos_ + 1 < s_.size() &&
                 is_digit(s_[pos_ + 1])) {
        // Entered only when a digit follows the point and none came before. In "1.s" or "1.2.3s"
        // the point that does not fit ends the number and is then reported as an invalid
        // character.
        in_fraction = true;
        ++pos_;
      } else {
        break;
      }
    }
    skip_space();
    // A digit can stand here only after white space, so "1 000s" is refused instead of being read
    // as 1000 s. The hint shows the whole part alone: "1.5" suggests 1sec.
    if (pos_ == s_.size() || is_digit(s_[pos_])) {
      return fail(fmt::format("time unit needed, for example {0}sec or {0}ms", whole));
    }
    if (letter_at(pos_) == 0) return fail(fmt::format("invalid character at {}", pos_));

    // Takes the longest run of letters before looking it up, so "5mins" is never read as "5m" with
    // something left over.
    const std::size_t unit_start = pos_;
    while (std::size_t n = letter_at(pos_)) pos_ += n;
    const std::string_view unit_text = s_.substr(unit_start, pos_ - unit_start);
    // What follows a unit must be the end, white space or the next number.
    if (pos_ < s_.size() && !is_digit(s_[pos_]) && space_at(pos_) == 0) {
      return fail(fmt::format("invalid character at {}", pos_));
    }
    skip_space();

    const Unit* unit = nullptr;
    for (const auto& u : units) {
      if (u.name == unit_text) unit = &u;
    }
    if (unit == nullptr) {
      return fail(fmt::format(
          "unknown time unit \"{}\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, "
          "weeks, months, years (and few variations)",
          unit_text));
    }
    return item_nanos(whole, fraction, *unit);
  }

  std::expected<u128, std::string> item_nanos(std::uint64_t whole, std::string fraction,
                                              const Unit& unit) const {
    // Cannot overflow: a 64-bit count times the longest unit fits in 128 bits.
    u128 nanos = static_cast<u128>(whole) * unit.nanos;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (fraction.empty()) return nanos;
    // More than 19 significant digits never come out whole for any unit.
    if (fraction.size() > 19) return fail(too_large);
    // At most 19 digits are left, so the value stays below 10^19 and fits in 64 bits. With `scale`
    // the fraction is digits / scale: ".25" gives 25 / 100.
    std::uint64_t digits = 0;
    u128 scale = 1;
    for (char c : fraction) {
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      scale *= 10;
    }
    if (grammar_.whole_seconds_from_hours && unit.large) {
      // The fraction of an hour or longer must come to whole seconds.
      const u128 scaled = static_cast<u128>(digits) * (unit.nanos / sec);
      // "1.5h" gives 5 * 3600 = 18000, divided by 10 is 1800 s. "1.0001h" gives 3600 against a
      // scale of 10000 and is refused here, though the nanosecond rule below would take it as 1 h
      // and 360 ms.
      if (scaled % scale != 0) return fail(too_large);
      return nanos + scaled / scale * sec;
    }
    const u128 scaled = static_cast<u128>(digits) * unit.nanos;
    // "1.5us" gives 5 * 1000 / 10 = 500 ns; "1.5ns" leaves a remainder of 5 and is refused.
    if (scaled % scale != 0) return fail(too_large);
    return nanos + scaled / scale;
  }

  std::string_view s_;
  DurationGrammar grammar_;
  std::size_t pos_ = 0;
};

}  // namespace

std::uint64_t TextDuration::whole_millis() const {
  // Worked out in 128 bits because seconds * 1000 can pass the 64-bit range; the comparison below
  // has to see the true value.
  const u128 millis = static_cast<u128>(seconds) * 1000 + nanos / 1'000'000;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return millis > max ? max : static_cast<std::uint64_t>(millis);
}

std::chrono::nanoseconds TextDuration::to_chrono() const {
  const u128 total = static_cast<u128>(seconds) * nanos_per_second + nanos;
  constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  return std::chrono::nanoseconds(total > static_cast<u128>(max)
                                      ? max
                                      : static_cast<std::chrono::nanoseconds::rep>(total));
}

std::expected<TextDuration, std::string> parse_duration(std::string_view text,
                                                        DurationGrammar grammar) {
  if (grammar.trim) text = text::trim_unicode_whitespace(text);
  // The reader would ask for a unit here. Only this exact text is let through: "00", or " 0"
  // without trimming, still fails.
  if (text == "0") return TextDuration{};
  return Reader(text, grammar).read();
}

std::expected<TextDuration, std::string> parse_delay(const boost::json::value& value) {
  // 2500 becomes 2 s and 500,000,000 ns; the remainder stays below a second, as TextDuration
  // requires.
  const auto from_millis = [](std::uint64_t ms) {
    return TextDuration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  };
  if (value.is_uint64()) return from_millis(value.get_uint64());
  // JSON integers may be held as signed or unsigned, so both kinds are tried before a number is
  // refused. What is left for the next test is negative or a double.
  if (value.is_int64() && value.get_int64() >= 0) {
    return from_millis(static_cast<std::uint64_t>(value.get_int64()));
  }
  if (value.is_number()) {
    return std::unexpected(fmt::format("invalid delay: {} is not a whole number of milliseconds",
                                       json::to_text(value)));
  }
  if (value.is_string()) {
    const std::string_view text = value.get_string();
    auto d = parse_duration(text, delay_durations);
    if (!d) return std::unexpected(fmt::format("invalid delay '{}': {}", text, d.error()));
    return *d;
  }
  return std::unexpected(
      "delay must be a duration string (\"2s\") or a milliseconds number, got: " +
      json::to_text(value));
}

std::string format_duration(TextDuration d) {
  if (d.seconds == 0 && d.nanos == 0) return "0s";
  // Splits with the same year and month lengths as the unit table, so a text can come back in
  // other words: "12M" is 31,560,192 s and is shown as "1year 43m 12s".
  const std::uint64_t years = d.seconds / 31'557'600;
  const std::uint64_t year_rest = d.seconds % 31'557'600;
  // At most 11, since a year is a little shorter than twelve months.
  const std::uint64_t months = year_rest / 2'630'016;
  const std::uint64_t month_rest = year_rest % 2'630'016;
  const std::uint64_t days = month_rest / 86'400;
  const std::uint64_t day_secs = month_rest % 86'400;

  std::string out;
  // Zero parts are left out, and the blank goes in only once something has been written. The
  // all-zero length is answered earlier, as it would leave the text empty.
  const auto item = [&](std::uint64_t value, std::string_view name, bool plural) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", value, name);
    if (plural && value > 1) out += 's';
  };
  item(years, "year", true);
  item(months, "month", true);
  item(days, "day", true);
  item(day_secs / 3600, "h", false);
  item(day_secs % 3600 / 60, "m", false);
  item(day_secs % 60, "s", false);
  item(d.nanos / 1'000'000, "ms", false);
  // The nanoseconds are split in three: 1,002,003 gives "1ms 2us 3ns".
  item(d.nanos / 1'000 % 1'000, "us", false);
  item(d.nanos % 1'000, "ns", false);
  return out;
}

}  // namespace corvane
