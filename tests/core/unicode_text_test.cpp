#include <gtest/gtest.h>

#include <string>

#include "core/unicode_text.hpp"

namespace {

using corvane::text::is_unicode_whitespace;
using corvane::text::is_valid_utf8;
using corvane::text::trim_unicode_whitespace;

TEST(UnicodeWhitespace, ExactlyTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << +c;
  // Look-alikes that are not White_Space: zero-width space, BOM, Mongolian vowel separator,
  // information separators and NUL.
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x200B, 0xFEFF, 0x180E, 0x2060, 'a'};
  for (char32_t c : others) EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << +c;
}

TEST(UnicodeWhitespace, TrimBothEnds) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"  abc  ", "abc"},
      {"\t\r\n abc\x0B\x0C", "abc"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},            // no-break space, ideographic space
      {"\xE2\x80\xA8" "a b" "\xE2\x80\x89", "a b"},        // inner blanks stay
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},        // zero-width space is not trimmed
      {"   ", ""},
      {"", ""},
      {"\xC2\x85", ""},                                    // NEL alone
      {" \xFF ", "\xFF"},                                  // invalid bytes stop the trim
      {"abc\xC2", "abc\xC2"},                              // truncated sequence at the end
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(AsciiWhitespace, TrimsTheSixControlsAndSpaceOnly) {
  using corvane::text::trim_ascii_whitespace;
  EXPECT_EQ(trim_ascii_whitespace(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(trim_ascii_whitespace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");  // no-break space stays
  EXPECT_EQ(trim_ascii_whitespace(" \x1F "), "\x1F");
  EXPECT_EQ(trim_ascii_whitespace("  "), "");
}

TEST(UnicodeWhitespace, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain é € \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("ab\xE2\x82"));        // truncated
  EXPECT_FALSE(is_valid_utf8("\x80"));
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  using corvane::text::ascii_lower;
  using corvane::text::ascii_lower_char;
  // Bytes of 0x80 and above (UTF-8 and Latin-1 letters alike) and the neighbours of A-Z stay.
  EXPECT_EQ(ascii_lower("Content-TYPE @[`{ 09"), "content-type @[`{ 09");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9 \xC0\xDE\xFF"), "\xC3\x89t\xC3\xA9 \xC0\xDE\xFF");
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ascii_lower_char(c), want) << b;
  }
  std::string in_place = "MiXeD\xC4";
  corvane::text::ascii_lower_in_place(in_place);
  EXPECT_EQ(in_place, "mixed\xC4");
}

TEST(AsciiCase, EqualityAndPrefixWithoutCase) {
  using corvane::text::equals_ascii_nocase;
  using corvane::text::starts_with_ascii_nocase;
  struct Case { std::string_view a, b; bool equal, prefix; };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"UTC+01", "utc", false, true},
      {"ut", "utc", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"@", "`", false, false},                  // 0x40 and 0x60 differ by the case bit only
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},  // no Unicode folding
      {"TCP:host", "tcp:", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ascii_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equals_ascii_nocase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(starts_with_ascii_nocase(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

}  // namespace
