#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"

namespace {

namespace b64 = corvane::base64;

TEST(Base64, EncodesBothAlphabets) {
  struct Case { std::string bytes; std::string standard; std::string url; };
  const Case cases[] = {
      {"", "", ""},
      {"a", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF\xFF", "/////w==", "_____w"},
      {std::string("\0\0\0\0\0", 5), "AAAAAAA=", "AAAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(c.bytes), c.standard);
    EXPECT_EQ(b64::encode(c.bytes, b64::url_safe_no_pad), c.url);
    EXPECT_EQ(b64::encode(c.bytes, b64::standard_no_pad),
              c.standard.substr(0, c.standard.find('=')));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7 + 3);
  const b64::Config configs[] = {b64::standard, b64::standard_no_pad, b64::url_safe_no_pad,
                                 {b64::Alphabet::UrlSafe, b64::Padding::Canonical},
                                 {b64::Alphabet::Standard, b64::Padding::Indifferent}};
  for (const auto& config : configs) {
    for (std::size_t n = 0; n <= bytes.size(); n += 1 + n / 16) {
      const std::string part = bytes.substr(0, n);
      const auto back = b64::decode(b64::encode(part, config), config);
      ASSERT_TRUE(back.has_value()) << n << ": " << back.error();
      EXPECT_EQ(*back, part) << n;
    }
  }
}

TEST(Base64, StrictStandardDecoderMessages) {
  struct Case { std::string text; std::string error; };
  const Case cases[] = {
      // Missing or surplus padding.
      {"QQ", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"YWJjZA", "Invalid padding"},
      // Symbols outside the alphabet: byte value in decimal, zero-based offset.
      {"Y!E=", "Invalid symbol 33, offset 1."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QUJD\r\nQUJD", "Invalid symbol 13, offset 4."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"QUJD\xC3\xA9QQ==", "Invalid symbol 195, offset 4."},
      // "=" where padding cannot stand: inside the text, too early in a group, too many.
      {"QUJDQQ==QUJD", "Invalid symbol 61, offset 6."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"=QQQ", "Invalid symbol 61, offset 0."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QUJD====", "Invalid symbol 61, offset 4."},
      {"=", "Invalid symbol 61, offset 0."},
      // One symbol left over in the last group.
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      // Non-zero bits that no byte takes.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUJDQUJ=", "Invalid last symbol 74, offset 6."},
  };
  for (const auto& c : cases) {
    const auto got = b64::decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
  EXPECT_EQ(b64::decode("").value(), "");
  EXPECT_EQ(b64::decode("+/8=").value(), "\xFB\xFF");
}

TEST(Base64, PaddingRuleAndAlphabetPerConfig) {
  const b64::Config indifferent{b64::Alphabet::Standard, b64::Padding::Indifferent};
  struct Case { b64::Config config; std::string text; std::string result; };  // result or error
  const Case cases[] = {
      {b64::url_safe_no_pad, "-_8", "\xFB\xFF"},
      {b64::url_safe_no_pad, "-_8=", "Invalid padding"},
      {b64::url_safe_no_pad, "+/8", "Invalid symbol 43, offset 0."},
      {b64::url_safe_no_pad, "YR", "Invalid last symbol 82, offset 1."},
      {b64::standard_no_pad, "YQ", "a"},
      {b64::standard_no_pad, "YQ==", "Invalid padding"},
      {b64::standard_no_pad, "-_8", "Invalid symbol 45, offset 0."},
      {indifferent, "YQ", "a"},
      {indifferent, "YQ==", "a"},
      {indifferent, "YQ=", "a"},
      {indifferent, "Y", "Invalid input length: 1"},
  };
  for (const auto& c : cases) {
    const auto got = b64::decode(c.text, c.config);
    EXPECT_EQ(got ? *got : got.error(), c.result) << c.text;
  }
}

}  // namespace
