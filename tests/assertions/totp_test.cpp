// TOTP codes against the RFC 6238 Appendix B vectors, and the secret decoders.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "assertions/totp.hpp"
#include "config/types/is_valid_totp_config.hpp"

namespace corvane::assertions {
namespace {

// One instant in Unix seconds, with the eight-digit code expected for it under each digest.
struct Vector {
  std::int64_t time;
  const char* sha1;
  const char* sha256;
  const char* sha512;
};

// The codes are strings so that a leading zero survives, as in "07081804". With a 30-second step,
// time 59 falls in step 1, since 59 / 30 rounds down to 1.
constexpr Vector rfc6238[] = {
    {59, "94287082", "46119246", "90693936"},
    {1111111109, "07081804", "68084774", "25091201"},
    {1111111111, "14050471", "67062674", "99943326"},
    {1234567890, "89005924", "91819424", "93441116"},
    {2000000000, "69279037", "90698825", "38618901"},
    {20000000000, "65353130", "77737706", "47863826"},
};

TEST(Totp, Rfc6238VectorsForEachDigest) {
  const std::string seed20 = "12345678901234567890";
  // The seed is as long as the digest's output: 20 bytes for SHA-1, 20 + 12 = 32 for SHA-256 and 3
  // * 20 + 4 = 64 for SHA-512.
  const std::string seed32 = seed20 + "123456789012";
  const std::string seed64 = seed20 + seed20 + seed20 + "1234";
  for (const auto& v : rfc6238) {
    SCOPED_TRACE(v.time);
    const auto counter = totp_counter(v.time, 30);
    EXPECT_EQ(totp_code(seed20, counter, 8, HmacDigest::Sha1), v.sha1);
    EXPECT_EQ(totp_code(seed32, counter, 8, HmacDigest::Sha256), v.sha256);
    EXPECT_EQ(totp_code(seed64, counter, 8, HmacDigest::Sha512), v.sha512);

    // The assertion accepts the code of that instant with the "ascii" secret form.
    config::IsValidTotpConfig config;
    config.secret = seed20;
    config.encoding = "ascii";
    config.digits = 8;
    auto secret = decode_totp_secret(config.secret, config.encoding);
    ASSERT_TRUE(secret);
    // The time is passed in, so the result does not depend on the clock. No digest is set on the
    // config, hence the SHA-1 column.
    auto valid = verify_totp(config, boost::json::value(v.sha1), *secret, v.time);
    ASSERT_TRUE(valid);
    EXPECT_TRUE(*valid);
  }
}

TEST(Totp, TenDigitsIsTheTruncatedValueZeroPadded) {
  // 1284755224 is the 31-bit truncation of step 0 of the RFC 4226 secret.
  EXPECT_EQ(totp_code("12345678901234567890", 0, 10, HmacDigest::Sha1), "1284755224");
  // Fewer digits keep the low end of the same number: 1284755224 modulo 1000000 is 755224.
  EXPECT_EQ(totp_code("12345678901234567890", 0, 6, HmacDigest::Sha1), "755224");
}

TEST(Totp, Base32FormsDecodeAlike) {
  // Without an encoding the secret is read as base32: 16 characters of 5 bits make 80 bits, the
  // ten bytes "1234567890".
  const auto plain = decode_totp_secret("GEZDGNBVGY3TQOJQ", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "1234567890");
  for (const char* form : {"gezdgnbvgy3tqojq", "GEZD GNBV-GY3T QOJQ", "GEZDGNBVGY3TQOJQ===="}) {
    auto decoded = decode_totp_secret(form, std::string("Base32"));
    ASSERT_TRUE(decoded) << form;
    EXPECT_EQ(*decoded, *plain) << form;
  }
  // The base32 alphabet is A to Z and 2 to 7, so 'A' and 'B' pass and the error names the '0'.
  EXPECT_EQ(decode_totp_secret("AB0", std::nullopt).error(), "'0' is not a base32 character");
}

}  // namespace
}  // namespace corvane::assertions
