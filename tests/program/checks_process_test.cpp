// What the checks of an action tell, through `corvane server`: a test's `error_message` stands in
// place of every operator's own text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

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

}  // namespace
}  // namespace corvane::testing
