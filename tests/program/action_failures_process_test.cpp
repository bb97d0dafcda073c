// How `corvane server` tells a failure to its operator and to the caller: every failed action's
// kind logs one ERROR with its cause (an S3 upload with the store's reason, a script with the
// line and column it failed at), a jq filter that does not compile is reported when the file
// loads with the file, the setting and the line, a failure's envelope never repeats the
// caller's credential headers, and an unset variable is named by the error it causes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "log_events.hpp"
#include "process_support.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// The events named `message` once one of them satisfies `wanted`, polling the log up to 30 s.
std::vector<bj::object> events_when(const ExampleServer& server, std::string_view message,
                                    const std::function<bool(const bj::object&)>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto events = events_named(server.log(), message);
    for (const auto& event : events)
      if (wanted(event)) return events;
    if (std::chrono::steady_clock::now() > deadline) return events;
    std::this_thread::sleep_for(50ms);
  }
}

std::string field(const bj::object& event, std::string_view name) {
  const auto* value = event.at("fields").as_object().if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

bool names_action(const bj::object& event, std::string_view interface) {
  return field(event, "interface") == interface;
}

// The one ERROR `message` of the action `name` of `interface`, with `error` as its cause.
void expect_logged(const ExampleServer& server, std::string_view message,
                   std::string_view interface, std::string_view name, std::string_view error) {
  const auto events = events_when(server, message, [&](const bj::object& event) {
    return names_action(event, interface);
  });
  std::size_t logged = 0;
  for (const auto& event : events) {
    if (!names_action(event, interface)) continue;
    ++logged;
    EXPECT_EQ(event.at("level"), "ERROR");
    EXPECT_EQ(event.at("target"), "corvane_actions::run_actions");
    EXPECT_EQ(field(event, "config"), "failures");
    EXPECT_EQ(field(event, "name"), name);
    EXPECT_EQ(field(event, "error"), error);
  }
  EXPECT_EQ(logged, 1u) << server.log();
}

// The envelope's entry of the action `name`; null when the answer has none.
bj::value action_entry(const HttpAnswer& answer, std::string_view name) {
  boost::system::error_code ec;
  const auto parsed = bj::parse(answer.body, ec);
  const auto* data = !ec && parsed.is_object() ? parsed.as_object().if_contains("data") : nullptr;
  const auto* entry = data && data->is_object() ? data->as_object().if_contains(name) : nullptr;
  return entry ? *entry : bj::value();
}

// The line (from 1) of the text on which `needle` first stands.
std::size_t line_of(const std::string& text, std::string_view needle) {
  const auto at = text.find(needle);
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

// One server whose interfaces each fail one way: S3 uploads to a bucket that does not exist and
// with a key the store does not know, scripts that throw and that do not parse, and the actions
// of the other checks below.
std::string failing_config(const std::string& bucket) {
  return R"(name: failures
global:
  aws_credentials:
    store:
      region: us-east-1
      access_key_id: a|env::CORVANE_FAILURES_KEY_ID|
      secret_access_key: a|env::CORVANE_FAILURES_SECRET|
    stranger:
      region: us-east-1
      access_key_id: NOT-A-KEY
      secret_access_key: a|env::CORVANE_FAILURES_SECRET|
interfaces:
  no_bucket:
    method: POST
    route: /s3/no-bucket
    actions:
      - name: Upload
        aws:
          credential: store
          upload_object: {bucket: no-such-bucket-here, key: k, base64_bytes: aGVsbG8=}
  unknown_key:
    method: POST
    route: /s3/unknown-key
    actions:
      - name: Upload
        aws:
          credential: stranger
          upload_object: {bucket: )" + bucket + R"(, key: k, base64_bytes: aGVsbG8=}
  throws:
    method: POST
    route: /code/throws
    actions:
      - name: Script
        code: |
          const order = {lines: []};
          if (order.lines.length === 0) {
            throw new Error("an order needs a line");
          }
          return order;
  broken:
    method: POST
    route: /code/broken
    actions:
      - name: Script
        code: |
          let total = 0;
          total = = 1;
  echo:
    method: POST
    route: /echo
    actions:
      - name: Headers
        input: a|headers|
        post_transforms:
          - extract_with_jq: '.authorization | ]['
      - name: Token
        json_output:
          token: a|headers::authorization|
          key: a|headers::x-api-key|
        assert:
          tests:
            - {value: a|headers::authorization|, is_equal_to: nobody}
  unset:
    method: POST
    route: /unset
    actions:
      - name: Read
        json_output:
          setting: a|env::CORVANE_FAILURES_NEVER_SET|
)";
}

struct FailingServer {
  TempDir dir;
  std::filesystem::path config;
  std::optional<ExampleServer> server;
};

// A server on the failing configuration; S3 through the test store when there is one.
std::unique_ptr<FailingServer> serve(std::vector<std::pair<std::string, std::string>> env = {}) {
  auto served = std::make_unique<FailingServer>();
  const auto bucket = service_env("CORVANE_TEST_S3_BUCKET").value_or("corvane-test");
  served->config = served->dir.write("failures.yaml", failing_config(bucket));
  env.emplace_back("CORVANE_FAILURES_KEY_ID",
                   service_env("CORVANE_TEST_S3_ACCESS_KEY_ID").value_or("S3RVER"));
  env.emplace_back("CORVANE_FAILURES_SECRET",
                   service_env("CORVANE_TEST_S3_SECRET_ACCESS_KEY").value_or("S3RVER"));
  env.emplace_back("AWS_MAX_ATTEMPTS", "1");
  served->server.emplace(served->config, std::move(env));
  return served;
}

// Each failing kind says why, in the answer and in the one ERROR "{kind} error" it logs: an S3
// upload the store refuses gives the kind's words, then the store's code and message; a script
// that throws, or does not parse, names the line and column of its own text.
TEST(ActionFailures, EachFailingKindLogsOneErrorWithItsCause) {
  REQUIRE_SERVICE_ENV(endpoint, "CORVANE_TEST_S3_ENDPOINT", "s3.sh");
  auto served = serve({{"AWS_ENDPOINT_URL_S3", endpoint}});
  const auto& server = *served->server;
  ASSERT_TRUE(server.live()) << server.log();
  const struct {
    const char* route;
    const char* interface;
    const char* action;
    const char* event;
    const char* error;
  } cases[] = {
      {"/s3/no-bucket", "no_bucket", "Upload", "aws error",
       "s3: service error: status 404, NoSuchBucket: The specified bucket does not exist"},
      {"/s3/unknown-key", "unknown_key", "Upload", "aws error",
       "s3: service error: status 403, InvalidAccessKeyId: The AWS Access Key Id you provided "
       "does not exist in our records."},
      {"/code/throws", "throws", "Script", "code error",
       "an order needs a line at line 3, column 9"},
      {"/code/broken", "broken", "Script", "code error",
       "Unexpected token '=' at line 2, column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto answer = server.post(c.route, "{}");
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(action_entry(answer, c.action).at("error"), bj::value(c.error)) << answer.body;
    expect_logged(server, c.event, c.interface, c.action, c.error);
  }
}

// A jq filter that does not compile is told when the file loads, with the file, the setting and
// the line; at run time the transform's failure is logged with its reason. The caller's
// credential headers never come back in a failure's envelope, neither in the failed action's
// data nor in a failed run's other entries, and never in the log.
TEST(ActionFailures, ABadFilterIsToldAtLoadAndAFailureNeverEchoesCredentials) {
  auto served = serve();
  const auto& server = *served->server;
  ASSERT_TRUE(server.live()) << server.log();
  const auto lints = events_when(server, "config lint: `interfaces.echo.actions[0].post_transforms[0]."
                                         "extract_with_jq`: the jq filter `.authorization | ][` "
                                         "does not compile (jq parse error: unexpected ']' at "
                                         "offset 17) — it fails each time it runs",
                                 [](const bj::object&) { return true; });
  ASSERT_EQ(lints.size(), 1u) << server.log();
  EXPECT_EQ(lints[0].at("level"), "WARN");
  EXPECT_EQ(field(lints[0], "file"), served->config.string());
  EXPECT_EQ(field(lints[0], "path"), "interfaces.echo.actions[0].post_transforms[0].extract_with_jq");
  const auto expected_line = line_of(failing_config("corvane-test"), "extract_with_jq");
  EXPECT_EQ(lints[0].at("fields").at("line"), bj::value(expected_line));

  const std::string token = "Bearer tok-3f9a7c21d4";
  const std::string key = "key-81b2e6d0";
  const auto answer = http_request(server.port(), "POST", "/echo", "{}", "application/json",
                                   std::nullopt, {{"Authorization", token}, {"X-Api-Key", key}});
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.body.find("tok-3f9a7c21d4"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find(key), std::string::npos) << answer.body;
  const auto parsed = bj::parse(answer.body);
  const auto& data = parsed.at("data").as_object();
  EXPECT_EQ(data.at("Headers").at("data").at("authorization"), "<redacted>") << answer.body;
  EXPECT_EQ(data.at("Headers").at("data").at("x-api-key"), "<redacted>") << answer.body;
  EXPECT_EQ(data.at("Headers").at("errors"),
            bj::parse(R"(["jq parse error: unexpected ']' at offset 17"])"));
  EXPECT_EQ(data.at("Token").at("data").at("token"), "<redacted>") << answer.body;

  const auto transforms = events_when(server, "post transform errors", [](const bj::object& event) {
    return field(event, "name") == "Headers";
  });
  ASSERT_FALSE(transforms.empty()) << server.log();
  EXPECT_EQ(field(transforms.back(), "errors"), "jq parse error: unexpected ']' at offset 17");
  EXPECT_EQ(server.log().find("tok-3f9a7c21d4"), std::string::npos);
}

// An unset environment variable fails the action with a message that names it.
TEST(ActionFailures, AnUnsetVariableIsNamed) {
  auto served = serve();
  const auto& server = *served->server;
  ASSERT_TRUE(server.live()) << server.log();
  const auto answer = server.post("/unset", "{}");
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(action_entry(answer, "Read").at("errors"),
            bj::parse(R"(["environment variable not found: CORVANE_FAILURES_NEVER_SET"])"))
      << answer.body;
}

}  // namespace
}  // namespace corvane::testing
