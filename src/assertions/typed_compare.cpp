/*
 * Turns a JSON target into the one double that ordering comparisons use, and builds the texts that
 * describe a target or say why it has no such number. numeric_measure picks the number by the
 * declared data_type, or by the JSON kind when none is declared, and gives nullopt when nothing
 * fits. ordering_error_text takes the same target and data_type and goes through the matching
 * cases to word the reason, so a change to the accepted types has to be made in both. Nothing here
 * keeps state between calls.
 */
#include "assertions/typed_compare.hpp"

#include <charconv>

#include <fmt/format.h>

#include "assertions/compare_helpers.hpp"
#include "core/unicode_text.hpp"

namespace corvane::assertions {

namespace bj = boost::json;

namespace {

// The result is a view into the caller's buffer. A text of only whitespace ends up empty, which
// parse_float_text then refuses.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars accepts a minus of its own, so without this test "+-5" would be read as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto lower = text::ascii_lower(text);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Letters other than the exponent are refused before from_chars sees them, since it also knows
  // spellings such as "nan(1)".
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up: "1.5.2" stops at the second dot and "1e" stops before the
  // "e", so both give nullopt.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range reads as infinity or zero, as the float reader rounds it.
    const auto e = lower.find('e');
    // from_chars reports overflow and underflow with the same code and leaves the value unset, so
    // the exponent's sign tells them apart: "1e-999" becomes 0 and "1e999" infinity.
    const bool tiny = e != std::string::npos && e + 1 < lower.size() && lower[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign was cut off at the start, so it is put back here, also for the out-of-range results:
  // "-1e999" gives negative infinity.
  return negative ? -value : value;
}

std::optional<double> numeric_measure(const bj::value& target,
                                      const std::optional<std::string>& data_type) {
  if (data_type) {
    // An unknown type name gives no number; it does not fall back to the inferred kind below.
    if (!is_type_name(*data_type)) return std::nullopt;
    const auto declared = text::ascii_lower(*data_type);
    if (declared == "number") {
      if (target.is_number()) return number_as_double(target);
      if (target.is_string()) return parse_float_text(trim_ascii(target.get_string()));
      return std::nullopt;
    }
    if (declared == "string") {
      // Declared as String, a text is measured by length and not by content: "12" gives 2 here but
      // 12 when declared as Number.
      if (target.is_string()) return static_cast<double>(char_count(target.get_string()));
      return std::nullopt;
    }
    if (declared == "array") {
      if (target.is_array()) return static_cast<double>(target.get_array().size());
      return std::nullopt;
    }
    if (declared == "object") {
      if (target.is_object()) return static_cast<double>(target.get_object().size());
      return std::nullopt;
    }
  }
  // Without a declared type a string has no measure, because its value and its length are both
  // possible readings. Booleans and null have none either.
  if (target.is_number()) return number_as_double(target);
  if (target.is_array()) return static_cast<double>(target.get_array().size());
  if (target.is_object()) return static_cast<double>(target.get_object().size());
  return std::nullopt;
}

std::string ordering_error_text(const bj::value& target, std::string_view threshold_text,
                                const std::optional<std::string>& data_type) {
  if (!data_type) {
    if (target.is_string()) {
      return fmt::format(
          "ordering a string needs `data_type`: add `data_type: Number` to compare {} as a value "
          "against {}, or `data_type: String` to compare its length",
          debug_quoted(target.get_string()), threshold_text);
    }
    return fmt::format("{} has no size or order to compare with {}", kind_with_article(target),
                       threshold_text);
  }
  if (!is_type_name(*data_type)) {
    return fmt::format(
        "data_type {} is not one of Number, String, Array, Object — the comparison cannot be "
        "resolved",
        debug_quoted(*data_type));
  }
  const auto declared = text::ascii_lower(*data_type);
  // Only a string can have the right kind for Number and still fail, by not parsing. The other
  // mismatches are of kind and share the last message.
  if (target.is_string() && declared == "number") {
    return fmt::format(
        "{} is declared a Number but does not parse as one, so it cannot be compared with {}",
        debug_quoted(target.get_string()), threshold_text);
  }
  return fmt::format("a {} is not the {} this test declares, so it cannot be compared with {}",
                     bare_kind(target), declared, threshold_text);
}

std::string ordering_target_text(const bj::value& target) {
  if (target.is_array()) return fmt::format("array length {}", target.get_array().size());
  if (target.is_object()) return fmt::format("object size {}", target.get_object().size());
  return "expected target " + value_text(target);
}

std::vector<std::string> value_texts(const std::vector<bj::value>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(value_text(v));
  return out;
}

}  // namespace corvane::assertions
