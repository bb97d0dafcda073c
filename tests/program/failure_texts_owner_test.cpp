// A managed node with two organizations, each guarding a route with a hosted variable of its own:
// a wrong key is refused with the check's failure texts, which name the hosted variable's marker
// and never its value, through the organization's route, its MCP endpoint, a WebSocket frame and
// a configuration run; no log line holds either organization's value; and each key opens its
// own organization's route alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/uuid.hpp"
#include "program/owner_nodes.hpp"
#include "websocket/support.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuard =
    R"({"name":"guard","interfaces":{"guard":{"method":"POST","route":"guard","ws":"on",)"
    R"("mcp":{"enabled":true,"description":"Checks a key"},)"
    R"("actions":[{"name":"Check","input":"a|body|","assert":{"http_code_on_error":403,)"
    R"("tests":[{"value":"key","is_equal_to":"a|cx_var::guard_key|"},)"
    R"({"value":"key","is_in":["a|cx_var::guard_key|"]},)"
    R"({"expression":"a|body::key| == a|cx_var::guard_key|"}]}}]}}})";

const std::vector<std::string> kRefusal = {
    "key::is_equal_to: expected a|cx_var::guard_key|, got wrong",
    "key::is_in: wrong is not one of [a|cx_var::guard_key|]",
    "wrong == a|cx_var::guard_key|::expression: failed",
};

struct GuardedNode : TwoOrganizations {
  std::string secret_a = mark("HOSTED-A");
  std::string secret_b = mark("HOSTED-B");
  std::string key_a = to_string(new_uuid_v4());
  std::string config_a;  // A's configuration "guard"

  bool ready() {
    if (!prepare()) return false;
    for (const auto& [org, value] : {std::pair{a.uuid, secret_a}, {b.uuid, secret_b}}) {
      query("INSERT INTO " + role + ".cx_variables (uuid, name, value, encrypted, "
                "organization_uuid, permission) VALUES ($1::uuid, 'guard_key', $2, false, "
                "$3::uuid, 'PUBLIC')",
            {bj::value(to_string(new_uuid_v4())), bj::value(value), bj::value(org)});
      const std::string config = deploy(kGuard, org);
      if (org == a.uuid) config_a = config;
    }
    query("INSERT INTO " + role + ".cx_api_keys (api_key, organization_uuid) VALUES ($1::uuid, "
              "$2::uuid)",
          {bj::value(key_a), bj::value(a.uuid)});
    return !HasFatalFailure() && start();
  }

  std::string log() const { return node->out() + node->err(); }
};

std::string leaked(const GuardedNode& node, const std::string& text) {
  for (const auto& value : {node.secret_a, node.secret_b}) {
    if (text.find(value) != std::string::npos) return value;
  }
  return {};
}

// The failure texts, each as an answer's JSON writes it.
void expect_refusal_in(const GuardedNode& node, const std::string& answer, const char* road) {
  for (const auto& text : kRefusal) {
    EXPECT_NE(answer.find(bj::serialize(bj::string(text))), std::string::npos)
        << road << " does not say " << text << ": " << answer;
  }
  EXPECT_EQ(leaked(node, answer), "") << road << ": " << answer;
}

TEST(FailureTextsOwners, AWrongKeyIsRefusedWithNoHostedValueOnAnyRoad) {
  GuardedNode node;
  if (!node.ready()) return;
  const std::string wrong = R"({"key":"wrong"})";
  const std::string base = "/" + node.a.uuid + "/production/";

  const auto http = call("POST", base + "guard", {}, wrong);
  EXPECT_EQ(http.status, 403) << http.body;
  expect_refusal_in(node, http.body, "the organization's route");

  const auto mcp = call("POST", base + "mcp", {},
                        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                        R"({"name":"guard","arguments":)" + wrong + "}}");
  ASSERT_EQ(mcp.status, 200) << mcp.body;
  const auto result = bj::parse(mcp.body).at("result");
  EXPECT_TRUE(result.at("isError").as_bool()) << mcp.body;
  expect_refusal_in(node, std::string(result.at("content").at(0).at("text").as_string()),
                    "the MCP tool");
  EXPECT_EQ(leaked(node, mcp.body), "") << mcp.body;

  unsigned refusal = 0;
  auto client = websocket::testing::Client::open(8081, "/ws/" + node.a.uuid + "/production/guard",
                                                 {{"x-api-key", node.key_a}}, &refusal);
  ASSERT_TRUE(client) << refusal << "\n" << node.log();
  client->text(wrong);
  const auto frame = client->next(10s);
  ASSERT_TRUE(frame) << node.log();
  expect_refusal_in(node, *frame, "the WebSocket frame");

  // The configuration run of A's deployed configuration, as the console sends it.
  bj::object deployed = bj::parse(kGuard).as_object();
  deployed["cx_uuid"] = node.config_a;
  deployed["cx_org_uuid"] = node.a.uuid;
  const auto run = call("POST", "/v2/config/run", node.console(node.a),
                        text(bj::object{{"yaml", text(deployed)},
                                        {"organization_uuid", node.a.uuid},
                                        {"interface", "guard"},
                                        {"input", bj::object{{"body", bj::parse(wrong)}}}}));
  ASSERT_EQ(run.status, 200) << run.body;
  expect_refusal_in(node, run.body, "the configuration run");

  EXPECT_EQ(leaked(node, node.log()), "") << node.log();

  // Each organization's key opens its own route, and the other's value is a wrong key there.
  EXPECT_EQ(call("POST", base + "guard", {}, R"({"key":")" + node.secret_a + R"("})").status, 200);
  const auto theirs = call("POST", base + "guard", {}, R"({"key":")" + node.secret_b + R"("})");
  EXPECT_EQ(theirs.status, 403) << theirs.body;
  EXPECT_EQ(theirs.body.find(node.secret_a), std::string::npos) << theirs.body;
  const std::string base_b = "/" + node.b.uuid + "/production/";
  EXPECT_EQ(call("POST", base_b + "guard", {}, R"({"key":")" + node.secret_b + R"("})").status,
            200);
}

}  // namespace
}  // namespace corvane::testing
