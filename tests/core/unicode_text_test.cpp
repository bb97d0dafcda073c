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

}  // namespace
