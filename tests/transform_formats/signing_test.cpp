/*
 * Checks HMAC signatures and JWTs against results reached by another route. Signatures are
 * compared with published vectors, written once in hex and converted for the base64 runs. Tokens
 * are split at their dots, their signature is recomputed directly with OpenSSL, and the decoded
 * claims go back to the test, which bounds the expiry with clock readings from before and after
 * minting. Refused settings must leave the target object empty.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/add_jwt.hpp"
#include "config/types/hmac_sign.hpp"
#include "core/base64.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;

// Turns each pair of hex digits into one byte, so "4a65" becomes "Je". A single digit left over at
// the end is dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Hmac, ReproducesThePublishedTestVectors) {
  struct Case {
    std::string key;
    std::string data;
    std::optional<std::string> algorithm;
    std::string tag;
  };
  const Case cases[] = {
      // RFC 4231 test case 1, 2 and 4 (HMAC-SHA-256), 2 (HMAC-SHA-512); RFC 2202 case 2 (SHA-1).
      {std::string(20, '\x0b'), "Hi There", std::nullopt,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", std::nullopt,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "sha256", "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"Jefe", "what do ya want for nothing?", "sha512",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"Jefe", "what do ya want for nothing?", "sha1", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : cases) {
    for (const char* encoding : {"hex", "base64"}) {
      json::value data = json::object();
      corvane::config::HmacSign t;
      t.key = "sig";
      t.data = c.data;
      t.secret = c.key;
      // Rows without an algorithm expect the SHA-256 tag, which pins the default.
      t.algorithm = c.algorithm;
      // The hex run leaves the encoding unset, so it tests the default rather than the name "hex".
      if (std::string(encoding) == "base64") t.encoding = "base64";
      ASSERT_TRUE(tf::apply_hmac(t, data));
      // Base64 is taken over the raw bytes of the tag, not over its hex text: a SHA-256 tag gives
      // 44 characters from 32 bytes, where its 64 hex digits would give 88.
      const std::string expected = std::string(encoding) == "hex"
                                       ? c.tag
                                       : corvane::base64::encode(unhex(c.tag));
      EXPECT_EQ(data.at("sig"), json::value(expected)) << c.tag;
    }
  }
}

// Names are matched with their case, so "HEX" and "SHA256" are refused although their lowercase
// forms work.
TEST(Hmac, RefusesUnknownNamesAndSkipsNonObjects) {
  json::value data = json::object();
  corvane::config::HmacSign t;
  t.key = "sig";
  t.data = "m";
  t.secret = "k";
  t.encoding = "HEX";
  EXPECT_EQ(tf::apply_hmac(t, data).error(), "unsupported HMAC signature encoding: HEX");
  // The bad encoding has to go first, or it could be reported in place of the algorithm under
  // test.
  t.encoding.reset();
  t.algorithm = "md5";
  EXPECT_EQ(tf::apply_hmac(t, data).error(), "unsupported HMAC algorithm: md5");
  t.algorithm = "SHA256";
  EXPECT_EQ(tf::apply_hmac(t, data).error(), "unsupported HMAC algorithm: SHA256");
  EXPECT_TRUE(data.as_object().empty());
  json::value text = "plain";
  // With the settings valid again, the success below shows that a root that is not an object is
  // skipped and left unchanged.
  t.algorithm.reset();
  EXPECT_TRUE(tf::apply_hmac(t, text));
  EXPECT_EQ(text, json::value("plain"));
}

// Verifies an HS256 token independently of the minting code and returns its claims.
json::value verify_hs256(const std::string& token, const std::string& secret) {
  // A token is header, payload and signature joined by dots. The signature covers the text before
  // the second dot in its encoded form, so that text is hashed as it stands, without decoding it
  // first.
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  EXPECT_NE(dot2, std::string::npos);
  const std::string input = token.substr(0, dot2);
  auto sig = corvane::base64::decode(token.substr(dot2 + 1), corvane::base64::url_safe_no_pad);
  EXPECT_TRUE(sig);
  // The buffer fits the largest digest; HMAC sets len to the bytes it wrote, 32 for SHA-256, and
  // only those are compared.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  EXPECT_EQ(*sig, std::string(reinterpret_cast<char*>(mac), len)) << "signature does not verify";
  auto header = corvane::base64::decode(token.substr(0, dot1), corvane::base64::url_safe_no_pad);
  // Compared as text, so the order of the two header members is fixed as well.
  EXPECT_EQ(*header, R"({"typ":"JWT","alg":"HS256"})");
  auto payload = corvane::base64::decode(token.substr(dot1 + 1, dot2 - dot1 - 1),
                                         corvane::base64::url_safe_no_pad);
  return json::parse(*payload);
}

// Whole seconds since the Unix epoch, the unit in which the exp claim is written.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AddJwt, MintsTokensThatVerifyWithTheSecret) {
  struct Case {
    json::value data_setting;
    std::optional<std::string> exp;
    std::int64_t lifetime;
    std::string claims_after_exp;  // the claims following iss and exp, as compact JSON
  };
  // The data setting picks the claims by its type. Null adds none, "all" copies the whole data, an
  // array lists paths, and an object gives the claims literally. A path becomes a flat claim name,
  // "user.id" with 9, and a missing one is left out. Without a lifetime the token lasts 7 days, 7
  // * 86400 = 604800 seconds; "1h 30m" is 3600 + 1800 = 5400.
  const Case cases[] = {
      {nullptr, std::nullopt, 604800, "{}"},
      {"all", "30m", 1800, R"({"id":7,"user":{"id":9}})"},
      {json::parse(R"(["user.id","missing"])"), "1h 30m", 5400, R"({"user.id":9})"},
      {json::parse(R"({"role":"admin","iss":"other"})"), std::nullopt, 604800,
       R"({"role":"admin"})"},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(R"({"id":7,"user":{"id":9}})");
    corvane::config::AddJWT t;
    t.key = "token";
    t.secret = "s3cret";
    t.exp = c.exp;
    t.data = c.data_setting;
    // The clock may move on to the next second during minting, so exp is held between the readings
    // on both sides, each plus the lifetime, instead of to one exact value.
    const auto before = now_seconds();
    ASSERT_TRUE(tf::apply_add_jwt(t, data));
    const auto after = now_seconds();
    json::value claims = verify_hs256(std::string(data.at("token").as_string()), "s3cret");
    auto& obj = claims.as_object();
    // Stops here if there are fewer than two members, because the iterator steps below assume that
    // iss and exp exist.
    ASSERT_GE(obj.size(), 2u);
    EXPECT_EQ(obj.begin()->key(), "iss");
    EXPECT_EQ((obj.begin() + 1)->key(), "exp");
    const auto exp = obj.at("exp").as_int64();
    EXPECT_GE(exp, before + c.lifetime);
    EXPECT_LE(exp, after + c.lifetime);
    // A claim of an earlier name replaces it in place: only "iss" may be overwritten here.
    json::object rest;
    for (auto it = obj.begin() + 2; it != obj.end(); ++it) rest.emplace(it->key(), it->value());
    // Boost.JSON compares objects without regard to member order, so this covers names and values;
    // the positions of iss and exp are checked above.
    EXPECT_EQ(json::value(rest), json::parse(c.claims_after_exp));
    // Of the settings in the table, the object is the one that brings its own "iss". The value
    // changes, but the claim keeps its first position.
    if (c.data_setting.is_object()) {
      EXPECT_EQ(obj.at("iss"), json::value("other"));
    }
  }
}

// The number is readable but the unit is not. The error is searched for the part that names the
// unit, so wording around it may differ, and no token may be stored.
TEST(AddJwt, ABadLifetimeFailsAndStoresNothing) {
  json::value data = json::object();
  corvane::config::AddJWT t;
  t.key = "token";
  t.secret = "s";
  t.exp = "5 parsecs";
  auto r = tf::apply_add_jwt(t, data);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unknown time unit \"parsecs\""), std::string::npos) << r.error();
  EXPECT_TRUE(data.as_object().empty());
}

}  // namespace
