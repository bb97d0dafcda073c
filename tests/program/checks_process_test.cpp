// What the checks of an action tell and verify, through `corvane server`: a test's `error_message`
// stands in place of every operator's own text, and a signature over `a|raw_body|` is verified
// over the body's bytes as they came, whether they are UTF-8 or not.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/hmac.hpp"
#include "core/unicode_text.hpp"
#include "example_server.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// One operator's test, and the text its failure reads with the test's `error_message` "MSG".
struct Told {
  std::string test;  // YAML flow mapping of the test, without its error_message
  std::string text;
};

TEST(Checks, AnErrorMessageStandsForEveryOperatorsText) {
  const std::vector<Told> table = {
      {"{value: tok, is_valid_jwt: " + std::string(kKey) + "}", "tok::is_valid_jwt: MSG"},
      {"{value: n, is_valid_jwt: " + std::string(kKey) + "}", "n::is_valid_jwt: MSG"},
      // The key set cannot be fetched: the failure before the operator runs.
      {"{value: tok, is_valid_jwt: {jwks_url: 'http://127.0.0.1:1/keys'}}",
       "tok::is_valid_jwt: MSG"},
      {"{value: s, verify_signature: {public_key: zz, signature: '00'}}", "verify_signature: MSG"},
      {"{value: s, verify_signature: {public_key: "
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c, signature: '" +
           std::string(128, '0') + "'}}",
       "verify_signature: MSG"},
      {"{value: hook, is_valid_hmac: {secret: " + std::string(kKey) +
           ", body: 'a|raw_body|', prefix: 'sha256='}}",
       "hook::is_valid_hmac: MSG"},
      {"{value: h, is_authorization: true}", "h::is_authorization: MSG"},
      {"{value: u, is_uuid: true}", "u::is_uuid: MSG"},
      {"{value: pw, bcrypt_verify: '$2b$04$mOxn3hewqkQPgT5nGzCK5OlvrOLoqmARmvjUWROFPXFdOb3BGncSy'}",
       "pw::bcrypt_verify: MSG"},
      // Two faults of the structure, one message.
      {"{value: doc, verify_schema: {structure: {b: {data_type: String}}, "
       "disallow_unknown_keys: true}}",
       "doc::verify_schema: MSG"},
      {"{value: doc, compare_value: {target: '{\"a\": 2, \"c\": 3}'}}", "doc::compare_value: MSG"},
      {"{value: v, semver_matches: '>>1'}", "v::semver_matches: MSG"},
      {"{value: s, is_equal_to: other}", "s::is_equal_to: MSG"},
  };
  std::string yaml = R"(name: told
interfaces:
  check:
    method: POST
    route: /check
    actions:
      - name: Check
        hide_metrics: true
        input: a|body|
        assert:
          http_code_on_error: 422
          tests:
)";
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const std::string message = "told " + std::to_string(k);
    std::string test = table[k].test;
    test.insert(test.size() - 1, ", error_message: '" + message + "'");
    yaml += "            - " + test + "\n";
    std::string text = table[k].text;
    text.replace(text.find("MSG"), 3, message);
    expected.push_back(text);
  }
  TempDir dir;
  ExampleServer server(dir.write("told.yaml", yaml));
  ASSERT_TRUE(server.live()) << server.log();
  const auto answer = server.post(
      "/check", R"({"tok":"abc","n":5,"s":"text","hook":"sha256=00","h":"Token","u":"nope",)"
                R"("pw":"hunter3","doc":{"a":1},"v":"1.0.0"})");
  EXPECT_EQ(answer.status, 422) << answer.body;
  const auto errors = bj::parse(answer.body).at("data").at("Check").at("errors");
  EXPECT_EQ(errors, bj::value_from(expected)) << answer.body;
}

std::string hex(std::string_view bytes) { return corvane::hex_lower(bytes); }

// A fixed Ed25519 key: its public half, and the signature of a message under it.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  Signer() {
    const std::string seed(32, '\x07');
    key.reset(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32));
  }
  std::string public_key() const {
    std::string out(32, '\0');
    std::size_t size = out.size();
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                EVP_MD_CTX_free);
    std::string out(64, '\0');
    std::size_t size = out.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return out;
  }
};

std::string all_bytes() {
  std::string out;
  for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
  return out;
}

// A webhook's HMAC and an Ed25519 signature over `a|raw_body|` verify the bytes the sender sent:
// a Latin-1 form and a binary file pass with signatures over their bytes, and fail with
// signatures over their text (the bytes that are not UTF-8 replaced by U+FFFD), which is what
// `a|raw_body|` reads elsewhere, and what a failure that quotes the body shows.
TEST(Checks, SignaturesOverTheRawBodyVerifyItsBytesAsTheyCame) {
  TempDir dir;
  ExampleServer server(dir.write("hooks.yaml", R"(name: hooks
interfaces:
  hook:
    method: POST
    route: /hook
    actions:
      - name: Verify
        hide_metrics: true
        input: a|headers|
        assert:
          http_code_on_error: 401
          tests:
            - value: x-signature
              is_valid_hmac:
                secret: )" + std::string(kKey) + R"(
                body: a|raw_body|
                prefix: "sha256="
            - custom_value: a|raw_body|
              verify_signature:
                public_key: a|headers::x-key|
                signature: a|headers::x-ed25519|
      - name: Done
        hide_metrics: true
        run_when_succeeded: [Verify]
        json_output: {ok: true}
  quote:
    method: POST
    route: /quote
    actions:
      - name: Quote
        hide_metrics: true
        json_output: {raw: a|raw_body|}
        assert:
          tests:
            - {custom_value: a|raw_body|, is_equal_to: other}
)"));
  ASSERT_TRUE(server.live()) << server.log();
  const Signer signer;
  struct Body {
    const char* name;
    std::string bytes;
    const char* content_type;
  };
  const Body bodies[] = {
      {"a Latin-1 form", "name=Jos\xe9&city=M\xfcnchen", "application/x-www-form-urlencoded"},
      {"a binary file", all_bytes(), "application/octet-stream"},
      {"UTF-8 JSON", R"({"event":"push","name":"José"})", "application/json"},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.name);
    const std::string text = text::utf8_lossy(body.bytes);
    // What a sender that signs other bytes than it sends gives, UTF-8 or not.
    const std::string other = text == body.bytes ? body.bytes + " " : text;
    auto post = [&](std::string_view hmac_over, std::string_view signed_over) {
      const std::string hmac =
          hex(crypto::hmac_bytes(crypto::HmacDigest::Sha256, kKey, hmac_over));
      return http_request(server.port(), "POST", "/hook", body.bytes, body.content_type,
                          std::nullopt,
                          {{"x-signature", "sha256=" + hmac},
                           {"x-key", hex(signer.public_key())},
                           {"x-ed25519", hex(signer.sign(signed_over))}});
    };
    const auto right = post(body.bytes, body.bytes);
    EXPECT_EQ(right.status, 200) << right.body;
    EXPECT_EQ(bj::parse(right.body).at("data").at("Done").at("data").at("ok"), true)
        << right.body;

    const auto hmac_wrong = post(other, body.bytes);
    EXPECT_EQ(hmac_wrong.status, 401) << hmac_wrong.body;
    EXPECT_EQ(bj::parse(hmac_wrong.body).at("data").at("Verify").at("errors"),
              bj::parse(R"(["x-signature::is_valid_hmac: signature mismatch"])"))
        << hmac_wrong.body;

    const auto signature_wrong = post(body.bytes, other);
    EXPECT_EQ(signature_wrong.status, 401) << signature_wrong.body;
    EXPECT_EQ(bj::parse(signature_wrong.body).at("data").at("Verify").at("errors"),
              bj::parse(R"(["verify_signature: invalid request signature"])"))
        << signature_wrong.body;

    // Elsewhere the body reads as its text, and a failure that quotes it shows that text.
    const auto quoted = server.post("/quote", body.bytes, body.content_type);
    const auto parsed = bj::parse(quoted.body);
    EXPECT_EQ(parsed.at("data").at("Quote").at("errors"),
              bj::value_from(std::vector<std::string>{"::is_equal_to: expected other, got " +
                                                      text}))
        << quoted.body;
  }
}

}  // namespace
}  // namespace corvane::testing
