// What a failed run tells, through `corvane server`: a check on a value of the configuration's
// own (a hosted variable, a variable, the environment, a vault secret, a template) names the marker
// that read it, never the value, on every road (HTTP, an MCP tool, a WebSocket frame, an MQTT
// message) and in every log line; and no log line of a failed run holds a value of the caller's
// credential headers, which its answer shows as "<redacted>".

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"
#include "support/loopback_server.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

// The values of the configuration's own sources, none of which may come out.
const std::vector<std::string> kValues = {"CxVarSecret_5e1d0a", "VarSecret_77b2c4",
                                          "EnvSecret_c9a13e", "VaultSecret_2f8e60",
                                          "TemplateSecret_0b4d9f"};

std::string guarded_config(const std::string& vault_url) {
  return R"(name: guarded
global:
  variables:
    allowed: VarSecret_77b2c4
  templates:
    expected: TemplateSecret_0b4d9f
  secrets:
    vault:
      kind: vault
      ttl: "false"
      http:
        url: )" + vault_url + R"(
        method: GET
interfaces:
  guard:
    method: POST
    route: /guard
    mqtt: guard
    public: true
    ws: "on"
    mcp: {enabled: true, description: Checks a key}
    actions:
      - name: Check
        hide_metrics: true
        input: a|body|
        assert:
          http_code_on_error: 403
          tests:
            - value: key
              is_equal_to: "a|cx_var::guard_key|"
            - value: key
              is_in: ["a|var::allowed|"]
            - value: key
              starts_with: "a|env::CORVANE_GUARD_PREFIX|"
            - value: key
              is_equal_to: "a|secret::vault::token|"
            - expression: "a|body::key| == a|template::expected|"
      - name: Refused
        hide_metrics: true
        run_when_failed: [Check]
        state:
          set: {key: a|body::tag|, value: refused}
  seen:
    method: GET
    route: /seen
    actions:
      - name: Read
        hide_metrics: true
        state:
          get: {key: a|params::tag|}
)";
}

const std::vector<std::string> kRefusal = {
    "key::is_equal_to: expected a|cx_var::guard_key|, got wrong",
    "key::is_in: wrong is not one of [a|var::allowed|]",
    "key::starts_with: expected target wrong to start with a|env::CORVANE_GUARD_PREFIX|",
    "key::is_equal_to: expected a|secret::vault::token|, got wrong",
    "wrong == a|template::expected|::expression: failed",
};

std::string leaked(const std::string& text) {
  for (const auto& value : kValues) {
    if (text.find(value) != std::string::npos) return value;
  }
  return {};
}

// The failure texts of the check, as an answer's JSON writes them.
void expect_refusal_in(const std::string& answer, const char* road) {
  for (const auto& text : kRefusal) {
    EXPECT_NE(answer.find(bj::serialize(bj::string(text))), std::string::npos)
        << road << " does not say " << text << ": " << answer;
  }
  EXPECT_EQ(leaked(answer), "") << road << ": " << answer;
}

TEST(FailureTexts, ACheckNamesTheMarkerOfAConfidentialValueOnEveryRoad) {
  if (run_command("/usr/bin/python3 -c 'import websockets' && command -v mosquitto_pub").first !=
      0) {
    if (test_services_required()) FAIL() << "python3-websockets or mosquitto_pub is missing";
    GTEST_SKIP() << "python3-websockets or mosquitto_pub is missing";
  }
  FakeServer vault([](const SeenRequest&, Connection& connection) {
    connection.reply(200, R"({"data":{"data":{"token":"VaultSecret_2f8e60"}}})",
                     {{"Content-Type", "application/json"}});
  });
  TempDir dir;
  const auto config = dir.write("guarded.yaml", guarded_config(vault.url("/v1/token")));
  ExampleServer server(config, {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                {"CORVANE__CX_VAR__guard_key", "CxVarSecret_5e1d0a"},
                                {"CORVANE_GUARD_PREFIX", "EnvSecret_c9a13e"}});
  ASSERT_TRUE(server.live()) << server.log();
  const std::string wrong = R"({"key":"wrong"})";

  const auto http = server.post("/guard", wrong);
  EXPECT_EQ(http.status, 403) << http.body;
  EXPECT_EQ(bj::parse(http.body).at("data").at("Check").at("errors"),
            bj::value_from(kRefusal))
      << http.body;
  EXPECT_EQ(leaked(http.body), "") << http.body;

  const auto mcp = server.post(
      "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"guard",)"
              R"("arguments":)" + wrong + "}}");
  ASSERT_EQ(mcp.status, 200) << mcp.body;
  EXPECT_TRUE(bj::parse(mcp.body).at("result").at("isError").as_bool()) << mcp.body;
  // The tool's answer is the run's answer as a text.
  const auto told = bj::parse(mcp.body).at("result").at("content").at(0).at("text").as_string();
  expect_refusal_in(std::string(told), "the MCP tool");
  EXPECT_EQ(leaked(mcp.body), "") << mcp.body;

  expect_refusal_in(server.ws_answer("guard", wrong), "the WebSocket frame");

  // An MQTT message's run answers nobody; it is refused all the same.
  std::string said;
  ASSERT_TRUE(within_ten_seconds([&] {
    const auto published =
        run_command("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(server.mqtt_port()) +
                    " -t production/guard/guard -m '{\"key\":\"wrong\",\"tag\":\"mqtt\"}'");
    said = published.second;
    return published.first == 0;
  })) << said;
  EXPECT_TRUE(within_ten_seconds([&] {
    return server.get("/seen?tag=mqtt").body.find("refused") != std::string::npos;
  })) << server.log();
  EXPECT_EQ(leaked(server.log()), "") << server.log();

  // Each check read its value: a key that is one of them passes one check, and four still fail.
  for (const auto& value : kValues) {
    const auto passing = server.post("/guard", R"({"key":")" + value + R"("})");
    const auto errors = bj::parse(passing.body).at("data").at("Check").at("errors");
    EXPECT_EQ(errors.as_array().size(), kRefusal.size() - 1) << value << ": " << passing.body;
  }
}

// Every header whose value is a credential, read where a failure quotes it: a step that cannot
// convert it, a host that does not resolve, a check, a transform and the interface's response.
struct Failure {
  std::string name;
  std::string interface;  // YAML of the interface, "HEADER" standing for the header's name
  std::string message;    // the log event that tells of it
};

const std::vector<Failure>& failures() {
  static const std::vector<Failure> list = {
      {"convert",
       "    actions:\n      - name: A\n        json_output:\n"
       "          n: \"a|headers::HEADER -> to_number|\"\n",
       "pre-assert did not pass, not performing action"},
      {"host",
       "    actions:\n      - name: A\n        http: {url: \"http://a|headers::HEADER|.invalid/\", "
       "method: GET}\n",
       "http error"},
      {"transform",
       "    actions:\n      - name: A\n        input: a|headers|\n"
       "        post_transforms:\n          - extract_with_jq: '.[\"HEADER\"] | tonumber'\n",
       "post transform errors"},
      // A failed check is answered, and logged by no event of its own.
      {"check",
       "    actions:\n      - name: A\n        input: a|headers|\n        assert:\n"
       "          tests:\n            - {pointer: /HEADER, is_equal_to: x}\n",
       ""},
      {"response",
       "    actions:\n      - name: A\n        json_output: {a: 1}\n    response:\n"
       "      custom_body: '{\"n\": \"a|headers::HEADER -> to_number|\"}'\n",
       "the interface's response block could not be resolved"},
      {"param",
       "    params:\n      n: {value: \"a|headers::HEADER -> to_number|\"}\n"
       "    actions:\n      - name: A\n        json_output: {a: 1}\n",
       "a parameter's value did not resolve"},
  };
  return list;
}

const char* const kHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                "corvane-jwt",   "x-api-key",           "x-cx-mesh-token"};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(FailureTexts, NoLogLineOfAFailedRunHoldsTheCallersCredentials) {
  std::string yaml = "name: credentials\ninterfaces:\n";
  for (const auto& failure : failures()) {
    for (std::string header : kHeaders) {
      yaml += "  " + failure.name + "_" + replaced(header, "-", "_") + ":\n    method: GET\n" +
              "    route: /" + failure.name + "/" + header + "\n" +
              replaced(failure.interface, "HEADER", header);
    }
  }
  TempDir dir;
  ExampleServer server(dir.write("credentials.yaml", yaml));
  ASSERT_TRUE(server.live()) << server.log();

  for (const auto& failure : failures()) {
    for (std::string header : kHeaders) {
      SCOPED_TRACE(failure.name + " " + header);
      const std::string credential = "Cred" + failure.name + replaced(header, "-", "") + "7x";
      const std::size_t from = server.log().size();
      const auto answer = http_request(server.port(), "GET", "/" + failure.name + "/" + header,
                                       "", "application/json", std::nullopt,
                                       {{header, credential}});
      EXPECT_GE(answer.status, 400) << answer.body;
      EXPECT_EQ(answer.body.find(credential), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("<redacted>"), std::string::npos) << answer.body;
      if (failure.message.empty()) continue;
      // The failure is told, and its line shows the credential as the answer does.
      std::string told;
      EXPECT_TRUE(within_ten_seconds([&] {
        told = server.log().substr(from);
        return told.find(failure.message) != std::string::npos;
      })) << told;
      EXPECT_NE(told.find("<redacted>"), std::string::npos) << told;
      EXPECT_EQ(told.find(credential), std::string::npos) << told;
    }
  }
  const std::string log = server.log();
  EXPECT_EQ(log.find("Cred"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::testing
