// `corvane server` where a value a user counts on is absent, empty or null: a JWT secret set to
// the empty text lets no token in, an upload whose bytes or key read null stores nothing, a URL
// whose marker reads null dials nothing and a recipient that reads null gets no mail; each
// failure names the setting and the marker.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/hmac.hpp"
#include "example_server.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// An HS256 token, valid for an hour, signed with `key`.
std::string hs256_token(std::string_view key) {
  const auto part = [](std::string_view text) {
    return base64::encode(text, base64::url_safe_no_pad);
  };
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + 1h)
                       .count();
  const std::string claims = R"({"sub":"u","exp":)" + std::to_string(exp) + "}";
  const std::string input = part(R"({"alg":"HS256","typ":"JWT"})") + "." + part(claims);
  return input + "." + part(crypto::hmac_bytes(crypto::HmacDigest::Sha256, key, input));
}

constexpr const char* kTokens = R"yaml(name: tokens
interfaces:
  me:
    method: POST
    route: /me
    actions:
      - name: Check
        input: a|headers|
        assert:
          http_code_on_error: 401
          tests:
            - value: x-token
              is_valid_jwt: a|env::CORVANE_TEST_JWT_SECRET|
)yaml";

// The secret as a dotenv file gives it: empty, unset, or a key of 40 bytes.
TEST(AbsentValues, AnEmptyJwtSecretLetsNoTokenIn) {
  TempDir dir;
  const auto config = dir.write("tokens.yaml", kTokens);
  const std::string key(40, 'k');
  const std::string warning =
      "the key `assert.tests[0].is_valid_jwt` is empty \u2014 no token verifies under an empty key";
  struct Case {
    const char* name;
    std::string dotenv;
    std::string token;
    int status;
    std::string error;  // in the answer; empty: none
    bool warned;        // the load warned for the key
  };
  const Case cases[] = {
      {"empty", "CORVANE_TEST_JWT_SECRET=\n", hs256_token(""), 401,
       "x-token::is_valid_jwt: the key `is_valid_jwt` is empty, and no token verifies under an "
       "empty key",
       true},
      {"unset", "OTHER=1\n", hs256_token("null"), 0,
       "is_valid_jwt: the marker a|env::CORVANE_TEST_JWT_SECRET| resolves to nothing; no check "
       "passes without it",
       false},
      {"a key", "CORVANE_TEST_JWT_SECRET=" + key + "\n", hs256_token(key), 200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dotenv = dir.write(std::string(c.name) + ".env", c.dotenv);
    ExampleServer server(config, {{"CORVANE_DOTENV", dotenv.string()}});
    ASSERT_TRUE(server.live()) << server.log();
    const auto answer = http_request(server.port(), "POST", "/me", "{}", "application/json",
                                     std::nullopt, {{"x-token", c.token}});
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status) << answer.body;
    } else {
      EXPECT_GE(answer.status, 400) << answer.body;
    }
    if (!c.error.empty()) EXPECT_NE(answer.body.find(c.error), std::string::npos) << answer.body;
    // Claims are kept only of a token that verified.
    EXPECT_EQ(answer.body.find("jwt_claims") != std::string::npos, c.status == 200) << answer.body;
    EXPECT_EQ(server.log().find(warning) != std::string::npos, c.warned) << server.log();
    // The key itself is never shown.
    if (c.name == std::string("a key")) EXPECT_EQ(server.log().find(key), std::string::npos);
  }
}

// An upload whose bytes or key read null is refused before the bucket is asked; one that has
// both lands. The objects are looked for in the S3 peer (s3rver), which serves them unsigned.
TEST(AbsentValues, ANullUploadStoresNothing) {
  REQUIRE_SERVICE_ENV(endpoint, "CORVANE_TEST_S3_ENDPOINT", "s3.sh");
  const std::string bucket = *service_env("CORVANE_TEST_S3_BUCKET");
  const std::string prefix = "absent-" + std::to_string(::getpid());
  TempDir dir;
  const auto config = dir.write("uploads.yaml", R"yaml(name: uploads
global:
  aws_credentials:
    peer:
      region: eu-central-1
      access_key_id: a|env::CORVANE_TEST_S3_ACCESS_KEY_ID|
      secret_access_key: a|env::CORVANE_TEST_S3_SECRET_ACCESS_KEY|
interfaces:
  put:
    method: POST
    route: /objects
    actions:
      - name: Upload
        aws:
          credential: peer
          upload_object:
            bucket: a|env::CORVANE_TEST_S3_BUCKET|
            key: )yaml" + prefix + R"yaml(/a|body::name|
            base64_bytes: a|body::data|
)yaml");
  ExampleServer server(config, {{"AWS_ENDPOINT_URL_S3", endpoint}});
  ASSERT_TRUE(server.live()) << server.log();
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  const auto stored = [&](const std::string& name) {
    return http_request(port, "GET", "/" + bucket + "/" + prefix + "/" + name).status;
  };
  const std::string tail = " resolves to null; nothing is sent or written without it";
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"name":"no-bytes.txt"})", "aws.upload_object.base64_bytes: the marker a|body::data|"},
      {R"({"name":"null-bytes.txt","data":null})",
       "aws.upload_object.base64_bytes: the marker a|body::data|"},
      {R"({"data":"aGVsbG8="})", "aws.upload_object.key: the marker a|body::name|"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto answer = server.post("/objects", c.body);
    EXPECT_GE(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find(c.error + tail), std::string::npos) << answer.body;
  }
  for (const char* name : {"no-bytes.txt", "null-bytes.txt", "null"}) {
    EXPECT_EQ(stored(name), 404) << name;
  }
  const auto landed = server.post("/objects", R"({"name":"both.txt","data":"aGVsbG8="})");
  EXPECT_EQ(landed.status, 200) << landed.body;
  EXPECT_EQ(stored("both.txt"), 200);
}

// A URL whose marker reads null, in the path or as the host, is never dialled: the loopback
// listener counts no connection, and no name "null" is looked up. A URL with the value is.
TEST(AbsentValues, AMissingUrlMemberDialsNothing) {
  FakeServer peer([](const SeenRequest&, Connection& c) { c.reply(200, R"({"ok":true})"); });
  TempDir dir;
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());
  const auto config = dir.write("fetch.yaml", R"yaml(name: fetch
interfaces:
  item:
    method: POST
    route: /item
    actions:
      - name: Get
        http: {method: GET, url: "http://)yaml" + address + R"yaml(/items/a|body::id|"}
  host:
    method: POST
    route: /host
    actions:
      - name: Get
        http: {method: GET, url: "http://a|body::host|:)yaml" + std::to_string(peer.port()) +
                                                    R"yaml(/x"}
)yaml");
  ExampleServer server(config);
  ASSERT_TRUE(server.live()) << server.log();
  const std::string tail = " resolves to null; no connection is made with it";
  const struct {
    const char* route;
    const char* body;
    std::string error;
  } refused[] = {
      {"/item", R"({})", "http.url: the marker a|body::id|"},
      {"/item", R"({"id":null})", "http.url: the marker a|body::id|"},
      {"/host", R"({"id":7})", "http.url: the marker a|body::host|"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    const auto answer = server.post(c.route, c.body);
    EXPECT_GE(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find(c.error + tail), std::string::npos) << answer.body;
  }
  // Nothing comes later: each refusal was answered before any I/O.
  EXPECT_EQ(peer.accepted(), 0u);
  EXPECT_EQ(server.log().find("resolve host: null"), std::string::npos) << server.log();
  const auto fetched = server.post("/item", R"({"id":7})");
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(peer.accepted(), 1u);
}

// A recipient whose marker reads null is refused before the message is built: the mail server
// (a loopback listener here) is never reached.
TEST(AbsentValues, AMissingRecipientSendsNothing) {
  FakeServer relay([](const SeenRequest&, Connection&) {});
  TempDir dir;
  const auto config = dir.write("mail.yaml", R"yaml(name: mail
interfaces:
  notice:
    method: POST
    route: /notice
    actions:
      - name: Notice
        email:
          smtp:
            server: 127.0.0.1
            port: )yaml" + std::to_string(relay.port()) + R"yaml(
            tls: false
            user: ""
            pass: ""
          from: no-reply@example.com
          to: a|body::to|
          subject: Order shipped
          text: On its way.
)yaml");
  ExampleServer server(config);
  ASSERT_TRUE(server.live()) << server.log();
  for (const char* body : {R"({})", R"({"to":null})"}) {
    SCOPED_TRACE(body);
    const auto answer = server.post("/notice", body);
    EXPECT_GE(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find("email.to: the marker a|body::to| resolves to null; nothing is "
                               "sent or written without it"),
              std::string::npos)
        << answer.body;
  }
  EXPECT_EQ(relay.accepted(), 0u);
}

}  // namespace
}  // namespace corvane::testing
