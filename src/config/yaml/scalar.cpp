/*
 * Turns the text of one YAML scalar into a typed value and words the messages for repeated mapping
 * keys. resolve_scalar() looks at tag and style first, and hands untagged plain text to
 * resolve_plain(), which tries null, boolean, integer and float in that order and keeps the text
 * as a string when none fits. The word and number parsers report a mismatch as an empty optional,
 * so a caller can try the next reading. The functions share no mutable state.
 */
#include "config/yaml/scalar.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config/yaml/value.hpp"
#include "core/json_write.hpp"
#include "core/unicode_text.hpp"

namespace corvane::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 both for a character that is no digit and for a digit too large for the base: '9' in
// base 8 gives 9, which is not below 8, so -1.
int digit_value(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d < base ? d : -1;
}

// The float grammar without the special words: [-+]? (\.[0-9]+ | [0-9]+(\.[0-9]*)?)
// ([eE][-+]?[0-9]+)?
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Expects text that float_syntax() has accepted: it does not check where from_chars stopped. The
// sign is taken off first because from_chars refuses a leading "+", and is put back at the end, so
// "-0.0" keeps its negative zero.
double parse_decimal(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; strtod gives inf or 0 there.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The copy supplies the terminating null that a string_view lacks. The fixed "C" locale keeps
    // "." as the decimal point whatever locale the process runs in. "1e999" becomes infinity here.
    d = strtod_l(std::string(s).c_str(), nullptr, c_locale);
  }
  return negative ? -d : d;
}

std::string invalid_value(std::string_view text, std::string_view expected) {
  return fmt::format("invalid value: string {}, expected {}", debug_quoted(text), expected);
}

}  // namespace

bool is_null_word(std::string_view t) {
  return t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> bool_word(std::string_view t) {
  // The longest word, "false", has five characters, so longer texts are turned away before a
  // lower-case copy is made.
  if (t.size() > 5) return std::nullopt;
  const std::string lower = text::ascii_lower(t);
  if (lower == "y" || lower == "yes" || lower == "on" || lower == "true") return true;
  if (lower == "n" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

std::optional<bool> plain_bool_word(std::string_view t) {
  auto b = bool_word(t);
  if (!b) return std::nullopt;
  // Length alone separates the forms: "true" is the one true word of four characters and "false"
  // the one false word of five, so "yes" (3) and "off" (3) drop out.
  const bool long_form = t.size() == (*b ? 4u : 5u);  // "true" / "false", any letter case
  return long_form ? b : std::nullopt;
}

std::string duplicate_key_message(const Event& key) {
  if (key.kind == EventKind::Scalar && key.style == ScalarStyle::Plain && key.tag.empty()) {
    // Tried before resolve_scalar(), which would read a plain `on` as the string "on"; this way
    // the message names the key as `true`.
    if (auto b = bool_word(key.value)) return duplicate_entry_message(Value(*b));
  }
  auto resolved = resolve_scalar(key);
  return resolved ? duplicate_entry_message(*resolved) : std::string("duplicate entry in YAML map");
}

std::optional<std::variant<std::int64_t, std::uint64_t>> parse_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands at least one character after the prefix. A bare "0x" stays in base 10
  // and fails at the "x". The sign is already gone, so "-0x10" gives -16.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    const int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    // Tests before multiplying, as unsigned overflow would wrap silently. In base 10 with
    // magnitude 1844674407370955161, a next digit of 5 just fits (18446744073709551615), while 6
    // lowers the limit to ...160 and is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                        static_cast<unsigned>(base)) {
      return std::nullopt;  // does not fit in 64 bits
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > int_max + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive int64 form to negate, so the minimum is
    // returned directly.
    if (magnitude == int_max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude <= int_max) return static_cast<std::int64_t>(magnitude);
  return magnitude;
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // Compares the text with its sign still on, so "-.inf" is a float but "-.nan" is not.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!float_syntax(s)) return std::nullopt;
  return parse_decimal(s);
}

Value resolve_plain(std::string_view text) {
  if (text.empty() || is_null_word(text)) return Value();
  if (auto b = plain_bool_word(text)) return Value(*b);
  // Integers must come before floats because float_syntax() also accepts "12". That overlap
  // catches decimal overflow: 18446744073709551616 fails here and then parses as a float, whereas
  // an oversized "0x" number fails both and stays a string.
  if (auto i = parse_integer(text)) {
    return std::visit([](auto n) { return Value(n); }, *i);
  }
  if (auto f = parse_float(text)) return Value(*f);
  return Value(text);
}

std::expected<Value, std::string> resolve_scalar(const Event& scalar) {
  const std::string_view text = scalar.value;
  const std::string_view tag = scalar.tag;
  const bool plain = scalar.style == ScalarStyle::Plain;
  if (tag.empty()) return plain ? resolve_plain(text) : Value(text);
  if (tag == tag_str) return Value(text);
  // Must precede the core tag branches below: `!!int "5"` yields the string "5" here instead of
  // the number, and `!!int "x"` is no error.
  if (is_quoted(scalar.style) &&
      (tag == tag_null || tag == tag_bool || tag == tag_int || tag == tag_float)) {
    return Value(text);
  }
  if (tag == tag_null) {
    if (is_null_word(text)) return Value();
    return std::unexpected(invalid_value(text, "null"));
  }
  if (tag == tag_bool) {
    if (auto b = bool_word(text)) return Value(*b);
    return std::unexpected(invalid_value(text, "a boolean"));
  }
  if (tag == tag_int) {
    if (auto i = parse_integer(text)) return std::visit([](auto n) { return Value(n); }, *i);
    return std::unexpected(invalid_value(text, "an integer"));
  }
  if (tag == tag_float) {
    if (auto f = parse_float(text)) return Value(*f);
    // Decimal integers have already passed parse_float(), so this serves the prefixed forms:
    // `!!float 0x10` gives 16.0.
    if (auto i = parse_integer(text)) {
      return std::visit([](auto n) { return Value(static_cast<double>(n)); }, *i);
    }
    return std::unexpected(invalid_value(text, "a float"));
  }
  // Style still decides under a foreign tag: `!foo 5` wraps the integer 5, `!foo "5"` the string
  // "5".
  return Value(Tagged(std::string(tag), plain ? resolve_plain(text) : Value(text)));
}

std::string duplicate_entry_message(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Null: return "duplicate entry with null key";
    case Value::Kind::Bool:
      return fmt::format("duplicate entry with key `{}`", *key.if_bool() ? "true" : "false");
    case Value::Kind::Int: return fmt::format("duplicate entry with key {}", *key.if_int());
    case Value::Kind::UInt: return fmt::format("duplicate entry with key {}", *key.if_uint());
    case Value::Kind::Float:
      return fmt::format("duplicate entry with key {}", float_text(*key.if_float()));
    case Value::Kind::String:
      return fmt::format("duplicate entry with key {}", debug_quoted(*key.if_string()));
    // Sequence, mapping and tagged keys end here, with a message that does not show the key.
    default: return "duplicate entry in YAML map";
  }
}

std::string float_text(double x) {
  // The non-finite values are handled first because JSON has no number text for them.
  if (std::isnan(x)) return ".nan";
  if (std::isinf(x)) return x < 0 ? "-.inf" : ".inf";
  return json::number_text(x);
}

}  // namespace corvane::yaml
