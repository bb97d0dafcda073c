/*
 * Gives a text the first JSON type that fits, trying integer, float, boolean, then embedded object
 * or array, and keeping the string last. Each number reader returns nothing unless it takes the
 * whole text, which passes control to the next attempt. White space is ignored only around an
 * object or array, so " 5" stays a string.
 */
#include "core/infer_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_read.hpp"
#include "core/unicode_text.hpp"

namespace corvane::json {

namespace bj = boost::json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign and digits only; overflow is caught digit by digit so that it falls through to floats.
std::optional<std::int64_t> read_integer(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Refuses the empty text and a lone sign.
  if (i == t.size()) return std::nullopt;
  // Accumulate as a negative number: its range covers the minimum of int64 as well.
  std::int64_t value = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    const int digit = t[i] - '0';
    // Division rounds toward zero, which makes this limit exact. After 922337203685477580, a digit
    // 8 still fits and gives INT64_MIN, while for 9 the limit is -922337203685477579 and the text
    // is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" is left to the float reader.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Digits with an optional fraction and exponent, an optional sign in front; nothing around it.
bool float_shape(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::optional<double> read_float(std::string_view t) {
  // from_chars also accepts words such as "inf" and "nan", so the shape is checked first.
  if (!float_shape(t)) return std::nullopt;
  std::string_view digits = t;
  // from_chars takes a leading minus but no plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number beyond double's range, such as "1e999", is refused here and ends up as text.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

bj::value infer_json_value(std::string_view text) {
  // Integers go first because the float reader would take "42" as well.
  if (auto i = read_integer(text)) return bj::value(*i);
  if (auto f = read_float(text)) return bj::value(*f);
  if (text == "true") return bj::value(true);
  if (text == "false") return bj::value(false);
  const auto t = text::trim_ascii_whitespace(text);
  if (t.size() >= 2 &&
      ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'))) {
    if (auto parsed = read_json(t)) return std::move(*parsed);
  }
  return bj::value(bj::string(text));
}

}  // namespace corvane::json
