/*
 * Exercises the kinds that encrypt, decrypt, hash and generate secret values. Random results are
 * checked by their properties, such as length and the characters they hold, and refusals by their
 * exact text. The cipher tests work as a round trip: one helper seals a text with a fixed key and
 * nonce, another turns the sealed object into matching decrypt settings, and the failure rows each
 * spoil those settings before opening. Most of the tests share no data, but the cipher ones depend
 * on the two constants below.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/bcrypt_transform.hpp"
#include "config/types/encrypt_value.hpp"
#include "config/types/generate_bytes.hpp"
#include "config/types/transform_password_gen.hpp"
#include "core/base64.hpp"
#include "transform_formats/kinds.hpp"
#include "transform_formats/secrets.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;

// The settings carry binary values as base64. The raw lengths matter: 32 bytes for the key and 12
// for the nonce, while the failure rows below use 16 and 8 bytes and are refused.
const std::string kKey = corvane::base64::encode(std::string(32, 'k'));
const std::string kNonce = corvane::base64::encode(std::string(12, 'n'));

// Returns the object stored by the encrypt kind, with its value, nonce and tag members. A failure
// is noted with EXPECT because the ASSERT macros need a function returning void; at() then throws
// if nothing was stored.
json::value seal(const std::string& text) {
  json::value data = json::object();
  corvane::config::EncryptValue e;
  e.key = "sealed";
  e.data = text;
  e.secret_key = kKey;
  e.nonce = kNonce;
  EXPECT_TRUE(tf::apply_encrypt_value(e, data));
  return data.at("sealed");
}

// Copies the three parts out of the sealed object and adds the key, which is not read from there.
// The result is a good starting point that a test can spoil in one place.
corvane::config::DecryptValue opener(const json::value& sealed) {
  corvane::config::DecryptValue d;
  d.key = "plain";
  d.value = sealed.at("value").as_string();
  d.nonce = sealed.at("nonce").as_string();
  d.tag = sealed.at("tag").as_string();
  d.secret_key = kKey;
  return d;
}

// The sealed value has as many bytes as the text, with no padding, and the 16-byte tag is kept
// apart. Sizes are in bytes, not characters: the last text has 9 bytes up to its blank and 6 for
// the two final characters, 15 in all.
TEST(Cipher, SealedValuesOpenWithTheSameKey) {
  for (const std::string text : {"", "hello", "grüße, 世界"}) {
    json::value sealed = seal(text);
    ASSERT_TRUE(sealed.is_object());
    // The position of "value" as the first member is part of the expected output.
    EXPECT_EQ(sealed.as_object().begin()->key(), "value");
    EXPECT_EQ(corvane::base64::decode(sealed.at("value").as_string())->size(), text.size());
    EXPECT_EQ(corvane::base64::decode(sealed.at("tag").as_string())->size(), 16u);
    json::value data = json::object();
    ASSERT_TRUE(tf::apply_decrypt_value(opener(sealed), data));
    EXPECT_EQ(data.at("plain"), json::value(text));
  }
}

TEST(Cipher, TamperingAndBadSettingsNameTheirErrorKind) {
  json::value sealed = seal("attack at dawn");
  // Toggles the lowest bit of the first decoded byte and encodes again. The text stays valid
  // base64 of the same length, so the error must come from the authentication and not from
  // decoding. The input must hold at least one byte, which the 14-byte text and the 16-byte tag
  // provide.
  auto flip = [](std::string b64) {
    std::string raw = *corvane::base64::decode(b64);
    raw[0] ^= 1;
    return corvane::base64::encode(raw);
  };
  struct Case {
    std::function<void(corvane::config::DecryptValue&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[&](auto& d) { d.tag = flip(d.tag); }, "decrypt_value failed: DecryptionError"},
      {[&](auto& d) { d.value = flip(d.value); }, "decrypt_value failed: DecryptionError"},
      {[&](auto& d) { d.secret_key = corvane::base64::encode(std::string(16, 'k')); },
       "decrypt_value failed: KeyError"},
      {[&](auto& d) { d.nonce = corvane::base64::encode(std::string(8, 'n')); },
       "decrypt_value failed: NonceError"},
      {[&](auto& d) { d.tag = "not base64!"; }, "decrypt_value failed: Base64DecodeError"},
      {[&](auto& d) {
         d.value = "";
         // This tag is valid base64 but decodes to 5 bytes instead of 16, and the kind reports
         // that as a DecryptionError, not as a Base64DecodeError.
         d.tag = corvane::base64::encode("short");
       },
       "decrypt_value failed: DecryptionError"},
  };
  for (const auto& c : cases) {
    // Every row starts from working settings again, so the error belongs to that row's change
    // alone.
    auto d = opener(sealed);
    c.change(d);
    json::value data = json::object();
    auto r = tf::apply_decrypt_value(d, data);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
    // A failed decryption must not leave a "plain" member behind.
    EXPECT_TRUE(data.as_object().empty());
  }
}

// Unlike decryption, which names the kind of error, encryption gives one text for an unusable key,
// a 5-byte key and a 5-byte nonce.
TEST(Cipher, EncryptionFailuresShareOneText) {
  for (auto [key, nonce] : {std::pair{std::string("bad"), kNonce},
                            std::pair{corvane::base64::encode("short"), kNonce},
                            std::pair{kKey, corvane::base64::encode("short")}}) {
    json::value data = json::object();
    corvane::config::EncryptValue e;
    e.key = "sealed";
    e.data = "x";
    e.secret_key = key;
    e.nonce = nonce;
    auto r = tf::apply_encrypt_value(e, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "encrypt_value failed: encryption error");
  }
}

// With no key set, the hash takes the place of the member it was made from. The cost is the base-2
// logarithm of the rounds, so 4 means 16 rounds; it is the lowest value accepted and keeps the
// test fast. It shows up as two digits in the "$2b$04$" prefix.
TEST(Bcrypt, HashesTheMemberAndVerifies) {
  json::value data = json::parse(R"({"password":"correct horse"})");
  corvane::config::BcryptTransform t;
  t.value = "password";
  t.cost = 4;
  ASSERT_TRUE(tf::apply_bcrypt(t, data));
  const std::string hash(data.at("password").as_string());
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 7), "$2b$04$");
  EXPECT_TRUE(tf::bcrypt_verify("correct horse", hash));
  EXPECT_FALSE(tf::bcrypt_verify("wrong horse", hash));
  // Only the first 72 bytes count.
  const std::string long_pw(80, 'p');
  auto long_hash = tf::bcrypt_hash(long_pw, 4);
  ASSERT_TRUE(long_hash);
  EXPECT_TRUE(tf::bcrypt_verify(std::string(72, 'p'), *long_hash));
}

// A member that exists but is not a string is an error, while an unset value, a missing member and
// a root that is not an object are passed over as successes. The costs 3 and 32 sit just outside
// the accepted range.
TEST(Bcrypt, RefusesBadCostsAndNonTextMembersAndIgnoresMissingOnes) {
  struct Case {
    std::string data;
    std::optional<std::string> value;
    std::uint32_t cost;
    std::string message;  // empty: success without a change
  };
  const Case cases[] = {
      {R"({"p":"x"})", "p", 3, "Cost needs to be between 4 and 31, got 3"},
      {R"({"p":"x"})", "p", 32, "Cost needs to be between 4 and 31, got 32"},
      {R"({"p":5})", "p", 4, "bcrypt failed, no input value"},
      {R"({"p":"x"})", std::nullopt, 4, ""},
      {R"({"q":"x"})", "p", 4, ""},
      {R"("p")", "p", 4, ""},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(c.data);
    // The copy is compared after successes and failures alike. Since the key is set to "hash", an
    // unwanted write would show up as an extra member.
    const json::value before = data;
    corvane::config::BcryptTransform t;
    t.value = c.value;
    t.key = "hash";
    t.cost = c.cost;
    auto r = tf::apply_bcrypt(t, data);
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_EQ(data, before) << c.data;
  }
}

// The member holds base64, so its length is measured after decoding. The bounds are inclusive: 0
// and 256 bytes are accepted, 257 is refused.
TEST(GenerateBytes, LengthsAndTheLimit) {
  for (std::uint16_t n : {0, 32, 256}) {
    json::value data = json::object();
    corvane::config::GenerateBytes t;
    t.key = "b";
    t.length = n;
    ASSERT_TRUE(tf::apply_generate_bytes(t, data));
    EXPECT_EQ(corvane::base64::decode(data.at("b").as_string())->size(), n);
  }
  json::value data = json::object();
  corvane::config::GenerateBytes t{"b", 257};
  EXPECT_EQ(tf::apply_generate_bytes(t, data).error(), "bytes length must be <= 256");
}

// Sets just the key and the length; the other options keep their defaults, which the tests below
// rely on for strict mode and the four enabled kinds of characters.
corvane::config::TransformPasswordGen password_settings(std::uint64_t length) {
  corvane::config::TransformPasswordGen t;
  t.key = "pw";
  t.length.value = length;
  return t;
}

TEST(GeneratePassword, StrictPasswordsHoldEveryEnabledKind) {
  // The passwords are random, and a single one could hold all four kinds by luck; twenty rounds
  // make that unlikely to hide a missing guarantee.
  for (int round = 0; round < 20; ++round) {
    json::value data = json::object();
    ASSERT_TRUE(tf::apply_generate_password(password_settings(16), data));
    const std::string pw(data.at("pw").as_string());
    ASSERT_EQ(pw.size(), 16u);
    EXPECT_NE(pw.find_first_of("0123456789"), std::string::npos);
    EXPECT_NE(pw.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(pw.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(pw.find_first_of("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"), std::string::npos);
  }
  // The length of 200 gives the test its force: if the eleven similar characters were still in the
  // pool, so many draws would almost surely produce one.
  auto similar = password_settings(200);
  similar.exclude_similar_characters = true;
  json::value data = json::object();
  ASSERT_TRUE(tf::apply_generate_password(similar, data));
  EXPECT_EQ(std::string(data.at("pw").as_string()).find_first_of("01iloIO\"'`|"),
            std::string::npos);
}

// Strict mode needs room for one character of each enabled kind, so length 3 is too short for the
// four default kinds but passes once strict is off.
TEST(GeneratePassword, RefusesImpossibleSettings) {
  auto none = password_settings(8);
  none.numbers = none.lowercase_letters = none.uppercase_letters = none.symbols = false;
  // Copied after the four kinds were switched off, so blanks are the one kind left and the result
  // is predictable: eight blanks.
  auto spaces = none;
  spaces.spaces = true;
  auto loose = password_settings(3);
  loose.strict = false;
  json::value data = json::object();
  EXPECT_EQ(tf::apply_generate_password(password_settings(0), data).error(),
            "The length of passwords cannot be 0.");
  EXPECT_EQ(tf::apply_generate_password(password_settings(3), data).error(),
            "The length of passwords is too short.");
  EXPECT_EQ(tf::apply_generate_password(none, data).error(),
            "You need to enable at least one kind of characters.");
  ASSERT_TRUE(tf::apply_generate_password(loose, data));
  // Overwrites the "pw" stored by the call before it; the last check looks at this second
  // password.
  ASSERT_TRUE(tf::apply_generate_password(spaces, data));
  EXPECT_EQ(data.at("pw"), json::value("        "));
}

}  // namespace
