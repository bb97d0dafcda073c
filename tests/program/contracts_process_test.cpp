// What a running `corvane server` publishes, read as its peers read it: the MCP tool listing and
// the API document name the same members and call the same ones required; the document describes
// the interface a route answers; a JSON-RPC batch is refused as a whole; a script that does not
// parse names its place; the MQTT start names no file it never writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "log_events.hpp"
#include "process_support.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

bj::value parsed(const HttpAnswer& answer) {
  boost::system::error_code ec;
  auto value = bj::parse(answer.body, ec);
  EXPECT_FALSE(ec) << answer.status << " " << answer.body;
  return ec ? bj::value() : value;
}

std::vector<std::string> keys_of(const bj::value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& member : object.get_object()) keys.emplace_back(member.key());
  return keys;
}

HttpAnswer rpc(const ExampleServer& server, const std::string& body) {
  return server.post("/mcp", body);
}

constexpr const char* kShop = R"yaml(name: shop
docs: true
interfaces:
  order:
    method: POST
    mcp: {enabled: true}
    actions:
      - name: Check
        hide_metrics: true
        input: a|body|
        assert:
          http_code_on_error: 422
          tests:
            # A filter: it checks the quantity is whole, and names no member.
            - {jq: ".qty | (type == \"number\" and . == floor)", is_equal_to: true}
            - {jq: .qty, is_greater_than: 0}
            - {jq: .sku, regex: "^[a-z]+$"}
            - {jq: .sku, is_not_empty: true}
            - {jq: .note, regex: "."}
)yaml";

// A test whose `jq` is a filter names no member in either schema, and both call required exactly
// the members a request cannot leave out; the filter still checks what it checks.
TEST(Contracts, McpAndTheApiDocumentAgreeOnWhatATestNames) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/shop.yaml", kShop);
  ExampleServer server(configs);
  ASSERT_TRUE(server.live()) << server.log();

  const auto listed = parsed(rpc(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(listed.is_object());
  const auto& tool = listed.at("result").at("tools").at(0);
  const auto& input = tool.at("inputSchema");
  const auto document = parsed(server.get("/docs.json"));
  ASSERT_TRUE(document.is_object());
  const auto& body = document.at("paths").at("/order").at("post").at("requestBody").at("content")
                         .at("application/json").at("schema");

  const std::vector<std::string> members = {"qty", "sku", "note"};
  EXPECT_EQ(keys_of(input.at("properties")), members) << bj::serialize(input);
  EXPECT_EQ(keys_of(body.at("properties")), members) << bj::serialize(body);
  EXPECT_EQ(input.at("required"), bj::parse(R"(["qty","sku"])")) << bj::serialize(input);
  EXPECT_EQ(body.at("required"), input.at("required")) << bj::serialize(body);
  for (const auto& text : {bj::serialize(listed), bj::serialize(document)}) {
    EXPECT_EQ(text.find("floor"), std::string::npos) << text;
  }

  const auto call = [&](const std::string& arguments) {
    return parsed(rpc(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)"
                              R"({"name":"order","arguments":)" + arguments + "}}"));
  };
  EXPECT_EQ(call(R"({"qty":3,"sku":"pen"})").at("result").at("isError"), false);
  EXPECT_EQ(call(R"({"qty":2.5,"sku":"pen"})").at("result").at("isError"), true);
}

// Of interfaces in two files claiming GET /users, the document describes the one the route
// answers, the first configuration by name, not the last one read; a route answered by a
// configuration left out of the documentation is not described by one it shadows.
TEST(Contracts, TheDocumentDescribesTheInterfaceTheRouteAnswers) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/alpha.yaml", R"(name: alpha
docs: true
interfaces:
  list_users:
    route: /users
    summary: the users of alpha
    actions: [{name: Who, hide_metrics: true, json_output: alpha}]
)");
  dir.write("configs/beta.yaml", R"(name: beta
docs: true
interfaces:
  users:
    summary: the users of beta
    actions: [{name: Who, hide_metrics: true, json_output: beta}]
  stock:
    summary: the stock of beta
    actions: [{name: Who, hide_metrics: true, json_output: beta}]
)");
  dir.write("configs/aaa.yaml", R"(name: aaa
interfaces:
  stock:
    actions: [{name: Who, hide_metrics: true, json_output: aaa}]
)");
  ExampleServer server(configs);
  ASSERT_TRUE(server.live()) << server.log();

  const auto users = server.get("/users");
  EXPECT_NE(users.body.find(R"("data":"alpha")"), std::string::npos) << users.body;
  const auto stock = server.get("/stock");
  EXPECT_NE(stock.body.find(R"("data":"aaa")"), std::string::npos) << stock.body;
  const auto document = parsed(server.get("/docs.json"));
  ASSERT_TRUE(document.is_object());
  const auto& paths = document.at("paths").as_object();
  EXPECT_EQ(keys_of(document.at("paths")), std::vector<std::string>{"/users"})
      << bj::serialize(document);
  ASSERT_TRUE(paths.contains("/users"));
  EXPECT_EQ(paths.at("/users").at("get").at("summary"), "the users of alpha");
}

// A batch is answered as a whole, -32600 with id null, and none of its requests runs; one request
// per POST is answered as before.
TEST(Contracts, AJsonRpcBatchIsRefusedAsAWhole) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/shop.yaml", kShop);
  ExampleServer server(configs);
  ASSERT_TRUE(server.live()) << server.log();

  const std::string unsupported =
      "Invalid Request: a batch is not supported, send one request per POST";
  const struct {
    const char* body;
    std::string message;
  } cases[] = {
      {"[]", "Invalid Request"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"order",)"
       R"("arguments":{"qty":1,"sku":"pen"}}},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       unsupported},
      {R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = rpc(server, c.body);
    EXPECT_EQ(answer.status, 200);
    const auto reply = parsed(answer);
    ASSERT_TRUE(reply.is_object());
    EXPECT_TRUE(reply.at("id").is_null());
    EXPECT_EQ(reply.at("error"), (bj::object{{"code", -32600}, {"message", c.message}}));
  }
  EXPECT_EQ(parsed(rpc(server, R"({"jsonrpc":"2.0","id":3,"method":"ping"})")),
            bj::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
}

// A script that ends before it closes what it opened, or closes what it never opened, names the
// place in its own text, in the answer and in its ERROR line.
TEST(Contracts, AScriptThatDoesNotParseNamesItsPlace) {
  TempDir dir;
  const auto config = dir.write("scripts.yaml", R"(name: scripts
interfaces:
  unclosed:
    method: POST
    actions:
      - name: Script
        code:
          source: |-
            const total = a.reduce((sum, line) => {
              return sum + line.qty;
            return total;
  closed_twice:
    method: POST
    actions:
      - name: Script
        code:
          source: |-
            if (true) {
              return 1;
            }
            }
)");
  ExampleServer server(config);
  ASSERT_TRUE(server.live()) << server.log();
  const struct {
    const char* route;
    const char* error;
  } cases[] = {
      {"/unclosed", "'{' is never closed at line 1, column 39"},
      {"/closed_twice", "Unexpected token '}' at line 4, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const auto answer = server.post(c.route, "{}");
    EXPECT_EQ(answer.status, 500) << answer.body;
    const auto reply = parsed(answer);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("data").at("Script").at("error"), c.error) << answer.body;
    bool logged = false;
    for (const auto& event : events_named(server.log(), "code error")) {
      const auto* error = event.at("fields").as_object().if_contains("error");
      logged = logged || (error && *error == c.error && event.at("level") == "ERROR");
    }
    EXPECT_TRUE(logged) << server.log();
  }
}

// No connection statistics are exported, so the start line of the MQTT system names no file and
// no export period, whatever the settings say, and no file appears.
TEST(Contracts, TheMqttStartNamesNoFileItNeverWrites) {
  TempDir dir;
  const auto configs = dir.path() / "configs";
  std::filesystem::create_directory(configs);
  dir.write("configs/shop.yaml", kShop);
  const auto stats = dir.path() / "mqtt-stats.json";
  ExampleServer server(configs, {{"CX_MQTT_STATS_EXPORT_PATH", stats.string()},
                                 {"CX_MQTT_STATS_EXPORT_INTERVAL_SECS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  std::vector<bj::object> started;
  for (int i = 0; i < 600 && started.empty(); ++i) {
    started = events_named(server.log(), "MQTT systems started successfully");
    if (started.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(started.size(), 1u) << server.log();
  EXPECT_EQ(keys_of(started[0].at("fields")),
            (std::vector<std::string>{"message", "mqtt_v4_port", "mqtt_v5_port",
                                      "max_connections_per_org", "default_expiry_duration_secs"}))
      << bj::serialize(started[0]);
  // Longer than the export period the settings ask for.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(stats));
  EXPECT_EQ(server.log().find(stats.string()), std::string::npos) << server.log();
}

}  // namespace
}  // namespace corvane::testing
