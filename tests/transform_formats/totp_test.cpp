/*
 * Tests time-based one-time codes at three levels: the code function against published vectors,
 * the decoding of secrets and checking of parameters, and the complete kind against the system
 * clock. The last test computes its expected codes with the function that the first one pins, so
 * what it adds is the secret decoding, the defaults and the place where the code is stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <boost/json/value.hpp>

#include "config/types/transform_totp.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/totp.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;
using Digest = corvane::crypto::HmacDigest;

// Each digest has a secret of its own output length: 20, 32 and 64 bytes.
TEST(Totp, ReproducesThePublishedTestVectors) {
  // RFC 6238 appendix B, eight digits.
  struct Case {
    corvane::crypto::HmacDigest digest;
    std::string secret;
    std::uint64_t time;
    std::string code;
  };
  const std::string s1 = "12345678901234567890";
  const std::string s256 = "12345678901234567890123456789012";
  const std::string s512 = "1234567890123456789012345678901234567890123456789012345678901234";
  const Case cases[] = {
      {Digest::Sha1, s1, 59, "94287082"},        {Digest::Sha256, s256, 59, "46119246"},
      {Digest::Sha512, s512, 59, "90693936"},    {Digest::Sha1, s1, 1111111109, "07081804"},
      {Digest::Sha1, s1, 20000000000, "65353130"},
  };
  for (const auto& c : cases) {
    // The function takes the number of 30-second steps, not the time: 59 / 30 gives step 1. Codes
    // are text, so a leading zero as in "07081804" must survive.
    EXPECT_EQ(tf::totp_code(c.secret, c.time / 30, 8, c.digest), c.code) << c.time;
  }
}

// Blanks, dashes and padding are dropped from a base32 secret; the 16 characters left carry 80
// bits, the ten bytes "1234567890". Encoding names are trimmed and lowercased, which is why " B64
// " and "MD5" appear as 'b64' and 'md5' in the errors.
TEST(Totp, DecodesSecretsAndChecksParameters) {
  EXPECT_EQ(*tf::decode_totp_secret("GEZD GNBV-GY3T QOJQ====", std::nullopt), "1234567890");
  EXPECT_EQ(*tf::decode_totp_secret(" 3132 ", " HEX "), "12");
  EXPECT_EQ(tf::decode_totp_secret("GE1", std::nullopt).error(), "'1' is not a base32 character");
  EXPECT_EQ(tf::decode_totp_secret("abc", "hex").error(),
            "hex secret has an odd number of characters");
  EXPECT_EQ(tf::decode_totp_secret("x", " B64 ").error(),
            "unsupported secret encoding 'b64' — use base32, hex or ascii");
  // Digits, period and algorithm are passed in this order, and each call sets one of them so that
  // no other can cause the error.
  EXPECT_EQ(tf::totp_params(5, std::nullopt, std::nullopt).error(),
            "digits must be between 6 and 10, got 5");
  EXPECT_EQ(tf::totp_params(std::nullopt, 0, std::nullopt).error(),
            "period must be at least 1 second");
  EXPECT_EQ(tf::totp_params(std::nullopt, std::nullopt, "MD5").error(),
            "unsupported TOTP algorithm 'md5' — use sha1, sha256 or sha512");
}

TEST(Totp, TheKindWritesTheCurrentCode) {
  corvane::config::TransformTotp t;
  t.secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  t.key = "code";
  json::value data = json::object();
  // The step may change while the kind runs, so it is read before and after, and a code for either
  // step is accepted.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() / 30;
  ASSERT_TRUE(tf::apply_totp(t, data));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() / 30;
  const std::string code(data.at("code").as_string());
  ASSERT_EQ(code.size(), 6u);
  const std::string secret = *tf::decode_totp_secret(t.secret, std::nullopt);
  EXPECT_TRUE(code == tf::totp_code(secret, before, 6, Digest::Sha1) ||
              code == tf::totp_code(secret, after, 6, Digest::Sha1));
  // A root that is not an object cannot take the "code" member, so the code replaces it.
  json::value text = "root";
  ASSERT_TRUE(tf::apply_totp(t, text));
  EXPECT_TRUE(text.is_string());
  EXPECT_EQ(text.as_string().size(), 6u);
}

}  // namespace
