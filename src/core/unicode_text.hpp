#pragma once
// Small UTF-8 helpers shared by the readers of settings and configuration texts: validity, one
// code point at a time, and trimming of Unicode white space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::text {

// True for the code points with the Unicode White_Space property. The set is small and fixed:
// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// One decoded code point and the number of bytes it took.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// Decodes the well-formed UTF-8 sequence that starts at `pos`; nothing when the bytes there are
// not one (overlong forms, surrogates and values above U+10FFFF included) or `pos` is at the end.
std::optional<CodePoint> decode_utf8_at(std::string_view s, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// A plain unsigned decimal: an optional "+" and one or more ASCII digits, nothing else, within
// 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);

// The text without leading and trailing White_Space characters. Bytes that are not well-formed
// UTF-8 are never white space, so they stop the trimming.
std::string_view trim_unicode_whitespace(std::string_view s);

// Whether a byte is ASCII white space: space, tab, line feed, vertical tab, form feed or carriage
// return.
constexpr bool is_ascii_whitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without leading and trailing ASCII white space.
std::string_view trim_ascii_whitespace(std::string_view s);

// ASCII letter case. Only A-Z and a-z change; every other byte, those of 0x80 and above
// included, stays as it is whatever the locale.
constexpr char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two texts are equal when ASCII letters are compared without case.
constexpr bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

// Whether the text starts with `prefix` when ASCII letters are compared without case.
constexpr bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

// Lower-cases the ASCII letters of `s` where it is.
inline void ascii_lower_in_place(std::string& s) {
  for (auto& c : s) c = ascii_lower_char(c);
}

// The text with ASCII letters lower-cased (or upper-cased); every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  ascii_lower_in_place(out);
  return out;
}
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace corvane::text
