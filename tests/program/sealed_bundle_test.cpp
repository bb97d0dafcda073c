/*
 * Checks that JSON text sealed with an RSA public key opens again with the private key, and that
 * each way of failing is reported by its own message. The tests share one key pair and go from
 * bundles in memory, through bundles in files, to the envelope functions that end the process on
 * failure. Damaged bundles are made by decoding a good one, changing bytes and encoding it again.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "core/base64.hpp"
#include "program/sealed_bundle.hpp"
#include "support/rsa_key_pair.hpp"

namespace {

using namespace corvane::program;
namespace base64 = corvane::base64;

using KeyPair = corvane::testing::RsaKeyPair;

KeyPair make_key_pair(unsigned bits = 2048) { return corvane::testing::make_rsa_key_pair(bits); }

// Generated at the first call and kept for the whole process, since making an RSA key is slow. A
// test that needs a key that doesn't match calls make_key_pair itself.
const KeyPair& keys() {
  static const KeyPair pair = make_key_pair();
  return pair;
}

// Uses EXPECT because ASSERT can't return from a function with a result; after a failure the
// caller goes on with an empty string.
std::string seal(std::string_view plaintext) {
  auto bundle = seal_bundle(keys().public_pem, plaintext);
  EXPECT_TRUE(bundle.has_value()) << bundle.error();
  return bundle.value_or("");
}

// The bundle's decoded bytes changed by `edit`, encoded again.
template <typename Edit>
std::string reencoded(const std::string& bundle, Edit edit) {
  // The bundle must be valid Base64, because the decoded result is dereferenced at once.
  auto bytes = base64::decode(bundle);
  edit(*bytes);
  return base64::encode(*bytes);
}

TEST(SealedBundle, RoundTripsJsonWithFreshKeysEachTime) {
  const std::string text = R"({"mvkey":"k","jwt_secret":"s","nested":{"b":1,"a":[true,null]}})";
  const auto first = seal(text);
  const auto second = seal(text);
  EXPECT_NE(first, second);
  for (const auto& bundle : {first, second}) {
    auto value = open_bundle(keys().private_pem, bundle);
    ASSERT_TRUE(value.has_value()) << value.error();
    // Compared as parsed values, so neither spacing nor the order of object members matters.
    EXPECT_EQ(*value, boost::json::parse(text));
  }
  auto spaced = open_bundle(keys().private_pem, seal(" \t\r\n[1, 2]\n "));
  ASSERT_TRUE(spaced.has_value()) << spaced.error();
  EXPECT_EQ(*spaced, boost::json::parse("[1,2]"));
}

TEST(SealedBundle, OpeningFailuresNameTheirStep) {
  const auto good = seal(R"({"a":1})");
  const auto other_keys = make_key_pair();
  struct Case {
    std::string name;
    std::string bundle;
    std::string private_pem;
    std::string_view starts_with;
  };
  // The tag takes the last 16 bytes, so size - 17 is the last ciphertext byte, and cutting 17
  // bytes removes the tag and that byte. The plaintext cases are sealed correctly and so fail only
  // after decryption. Only the start of a message is compared, as details may follow it.
  const Case cases[] = {
      {"trailing line break", good + "\n", keys().private_pem, "Base64 decode failed: "},
      {"not base64", "not base64!", keys().private_pem, "Base64 decode failed: "},
      {"three bytes", base64::encode("abc"), keys().private_pem, "bundle too short"},
      {"length past the end",
       reencoded(good, [](std::string& b) { b[3] = '\x7f'; }), keys().private_pem,
       "bundle too short"},
      {"changed ciphertext",
       reencoded(good, [](std::string& b) { b[b.size() - 17] ^= 1; }), keys().private_pem,
       "AES decryption failed: "},
      {"changed tag", reencoded(good, [](std::string& b) { b.back() ^= 1; }), keys().private_pem,
       "AES decryption failed: "},
      {"no tag", reencoded(good, [](std::string& b) { b.resize(b.size() - 17); }),
       keys().private_pem, "AES decryption failed: "},
      {"other private key", good, other_keys.private_pem, "RSA decryption failed: "},
      {"changed wrapped key", reencoded(good, [](std::string& b) { b[10] ^= 0x55; }),
       keys().private_pem, "RSA decryption failed: "},
      {"empty plaintext", seal(""), keys().private_pem, "Failed to parse JSON: "},
      {"two values", seal("{} {}"), keys().private_pem, "Failed to parse JSON: "},
      {"not UTF-8", seal("\"\xff\""), keys().private_pem, "invalid utf-8"},
      {"public key as private", good, keys().public_pem, "invalid private key"},
  };
  for (const auto& c : cases) {
    auto value = open_bundle(c.private_pem, c.bundle);
    ASSERT_FALSE(value.has_value()) << c.name;
    EXPECT_TRUE(value.error().starts_with(c.starts_with)) << c.name << ": " << value.error();
  }
}

TEST(SealedBundle, BuiltInPublicKeyIsA4096BitPem) {
  auto pem = builtin_public_key_pem();
  ASSERT_TRUE(pem.has_value()) << pem.error();
  // A 4096-bit public key takes 550 bytes in DER, so 736 Base64 characters. With 12 line breaks, a
  // 27-byte first line and a 25-byte last line, breaks included, that makes 800.
  EXPECT_EQ(pem->size(), 800u);
  EXPECT_TRUE(pem->starts_with("-----BEGIN PUBLIC KEY-----"));
  EXPECT_TRUE(seal_bundle(*pem, "{}").has_value());
}

class SealedBundleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-bundle-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view content) {
    const auto path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(SealedBundleFiles, SealWritesBesideTheInputAndOpensAgain) {
  const auto input = write("settings.json", R"({"s3_endpoint":"x"})");
  // An older output file must be replaced: text left over from it would spoil the Base64 of the
  // new bundle.
  write("settings.json.encrypted", "old content that must go");
  ASSERT_TRUE(seal_file(keys().public_pem, input).has_value());
  const auto key = write("private.pem", keys().private_pem);
  auto value = open_bundle_file(key, input + ".encrypted");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, boost::json::parse(R"({"s3_endpoint":"x"})"));
}

TEST_F(SealedBundleFiles, MissingPrivateKeyStopsBeforeTheBundleIsRead) {
  // Both paths are missing, so an error that names missing.pem shows that the key is read first.
  auto value = open_bundle_file((dir_ / "missing.pem").string(), (dir_ / "nope").string());
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().find("missing.pem"), std::string::npos) << value.error();
  EXPECT_FALSE(seal_file(keys().public_pem, (dir_ / "absent.json").string()).has_value());
}

TEST_F(SealedBundleFiles, FatalFailuresEndWithStatus101) {
  const auto bundle = write("bundle.txt", "garbage");
  // The private key is looked for in the working directory, which has none here.
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir_);
        decrypt_config_envelope(bundle);
      },
      ::testing::ExitedWithCode(101), "cx-external-prod-private.pem");
  EXPECT_EXIT(encrypt_config_envelope((dir_ / "absent.json").string()),
              ::testing::ExitedWithCode(101), "absent.json");
  // Both calls ran in child processes, so this process has never stored a configuration.
  EXPECT_EQ(decrypted_config(), nullptr);
}

}  // namespace
