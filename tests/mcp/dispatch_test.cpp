// The self-hosted dispatcher behind POST /mcp and /mcp/{server}, over in-memory configurations and
// a scripted interface runner: notifications, server selection, tools/list behind its authorizers,
// tools/call with its run input, statuses and counter samples.

#include <gtest/gtest.h>

#include "telemetry/api_counter.hpp"
#include "mcp/http.hpp"
#include "mcp_support.hpp"

namespace corvane::mcp {
namespace {

using telemetry::ApiCounter;
using http_server::HeaderList;
using http_server::HttpResponse;
using testing::config_from_yaml;
using testing::parse;

// Server a is the default, so orders, which names no server, is listed there, while refund is tied
// to b. secret is gated by the check interface and guarded by "gone", which no interface here is
// called. check has no mcp block, so it is never listed as a tool and serves just as an
// authorizer.
constexpr const char* kShop = R"(name: shop
cx_uuid: 0190e0f4-0000-7000-8000-000000000001
mcp_servers:
  a: {default: true, title: Shop A, instructions: Ask for orders.}
  b: {}
interfaces:
  orders:
    mcp: {enabled: true}
    actions: []
  refund:
    method: POST
    mcp: {enabled: true, server: b}
    actions: []
  secret:
    mcp: {enabled: true, list_authorizer: check}
    actions: []
  guarded:
    mcp: {enabled: true, list_authorizer: gone}
    actions: []
  check:
    actions: []
)";

// Has no cx_uuid and declares no mcp_servers, which the listing and counting tests rely on. Its
// tool is called find while the interface is lookup, so a test can tell which of the two names a
// call is resolved by.
constexpr const char* kOther = R"(name: other
interfaces:
  lookup:
    mcp: {enabled: true, tool_name: find}
    actions: []
)";

// GoogleTest builds a fresh fixture for each test, so the recorded runs and the counter start
// empty. That is what lets tests compare whole run lists and counter sizes rather than
// differences.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = {config_from_yaml(kOther), config_from_yaml(kShop)};
    // Reads configs_ when called, not when set up, so a test may assign configs_ halfway through
    // and the next request is answered from the new list.
    node_.configs = [this] { return configs_; };
    node_.runner = runner_.runner();
  }

  // Calls the handler directly and runs it to its end, so runs and counts can be checked as soon
  // as this returns. A server of nullopt stands for the bare /mcp route, a value for
  // /mcp/{server}.
  HttpResponse post(std::string body, HeaderList headers = {},
                    std::optional<std::string> server = std::nullopt,
                    std::optional<http_server::IpInfo> client = std::nullopt) {
    return testing::run(
        handle_mcp_post(node_, counter_, std::move(server), headers, body, std::move(client)));
  }
  // For replies that must succeed at both levels: a JSON-RPC error also arrives with HTTP status
  // 200, so the status alone proves nothing. The checks don't stop the test; without a result the
  // caller gets a null value, and an at() on that throws.
  boost::json::value result_of(const HttpResponse& response) {
    EXPECT_EQ(response.status, 200u);
    auto reply = parse(response.body);
    EXPECT_FALSE(reply.as_object().contains("error")) << response.body;
    return reply.as_object().contains("result") ? reply.at("result") : boost::json::value();
  }
  // Names keep the order of the reply, so comparisons with the returned vector check the listing
  // order as well as its content.
  std::vector<std::string> listed(HeaderList headers = {}, std::optional<std::string> server = {}) {
    auto result =
        result_of(post(R"({"id":1,"method":"tools/list"})", std::move(headers), std::move(server)));
    std::vector<std::string> names;
    for (const auto& tool : result.at("tools").as_array()) {
      names.emplace_back(tool.at("name").as_string());
    }
    return names;
  }

  std::vector<std::shared_ptr<const config::IntegrationConfig>> configs_;
  testing::ScriptedRunner runner_;
  McpNode node_;
  std::shared_ptr<ApiCounter> counter_ = std::make_shared<ApiCounter>();
};

TEST_F(Dispatcher, NotificationsGetAnEmptyAcceptAndRunNothing) {
  // An absent id and a null id both make a message a notification, even for a method that normally
  // runs something: the first two bodies name orders, a tool that exists.
  for (const char* body :
       {R"({"method":"tools/call","params":{"name":"orders"}})",
        R"({"id":null,"method":"tools/call","params":{"name":"orders"}})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"method":"ping"})"}) {
    // The unknown server is deliberate. With an id it would earn an unknown-server error, so a
    // bare 202 shows that notifications are settled before the server is looked up.
    auto response = post(body, {}, std::string("nosuch"));
    EXPECT_EQ(response.status, 202u) << body;
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.headers.empty());
  }
  EXPECT_TRUE(runner_.runs().empty());
}

TEST_F(Dispatcher, ParseFailuresAndUnknownMethodsAndServers) {
  // A body that can't be read still gets HTTP 200; the failure shows only in the envelope, whose
  // id is null because none was read.
  auto empty = post("");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(http_server::find_header(empty.headers, "content-type"), "application/json");
  EXPECT_EQ(empty.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
                        R"("message":"EOF while parsing a value at line 1 column 0"}})");
  // ping is a known method, so this error comes from the server name alone. The string id is
  // echoed as a string.
  EXPECT_EQ(
      post(R"({"id":"x","method":"ping"})", {}, std::string("nosuch")).body,
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"unknown MCP server 'nosuch'"}})");
  EXPECT_EQ(
      post(R"({"id":2,"method":"resources/list"})").body,
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: resources/list"}})");
  // The request's version text is not held against it, and the reply states 2.0 whatever was sent.
  EXPECT_EQ(post(R"({"jsonrpc":"1.0","id":7,"method":"ping"})").body,
            R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

// A batch is answered as a whole with -32600, and none of its requests runs: the protocol version
// the node speaks carries one message per POST. An array that begins with the jsonrpc text is
// the positional form of one request, and a body that is no JSON stays a parse error.
TEST_F(Dispatcher, BatchesAreInvalidRequestsAndRunNothing) {
  const std::string unsupported =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a batch )"
      R"(is not supported, send one request per POST"}})";
  struct Case {
    const char* body;
    std::string reply;
  };
  // An empty array gets the short message without the batch hint, and [1,2,3] shows that elements
  // needn't be objects to count as a batch. The last body lacks its closing bracket, so it is not
  // taken for a batch; the request reader then stops at the first element, where it wants the
  // jsonrpc string and meets a map, before it reaches the missing end.
  const Case cases[] = {
      {" [] ", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"orders"}}])", unsupported},
      {R"(
        [{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])",
       unsupported},
      {"[1,2,3]", unsupported},
      {R"(["2.0",5,"ping"])", R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid type: map, expected a )"
       R"(string at line 1 column 1"}})"},
  };
  for (const auto& c : cases) {
    const auto response = post(c.body);
    EXPECT_EQ(response.status, 200u) << c.body;
    EXPECT_EQ(response.body, c.reply) << c.body;
  }
  // Two of the bodies hold well-formed requests, one of them a call of orders, so an element run
  // before the refusal would show here.
  EXPECT_TRUE(runner_.runs().empty());
}

TEST_F(Dispatcher, InitializeNamesTheAddressedServer) {
  // No server is given, so the answer describes a, the one marked default. The protocol version
  // asked for comes back unchanged.
  auto by_default = result_of(
      post(R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"));
  EXPECT_EQ(by_default.at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(by_default.at("serverInfo").at("title"), "Shop A");
  EXPECT_EQ(by_default.at("instructions"), "Ask for orders.");
  // Server b declares neither title nor instructions; the members are left out rather than sent as
  // null or empty.
  auto plain = result_of(post(R"({"id":0,"method":"initialize"})", {}, std::string("b")));
  EXPECT_FALSE(plain.at("serverInfo").as_object().contains("title"));
  EXPECT_FALSE(plain.as_object().contains("instructions"));
}

TEST_F(Dispatcher, ListingsPerServerBehindTheirAuthorizers) {
  // No credential: no authorizer runs and the gated tools stay hidden. The find tool of the
  // other configuration names no server: it joins the default one.
  EXPECT_EQ(listed(), (std::vector<std::string>{"find", "orders"}));
  EXPECT_EQ(listed({}, std::string("b")), std::vector<std::string>{"refund"});
  EXPECT_TRUE(runner_.runs().empty());

  // With a token, each distinct authorizer present runs once; "gone" names no interface.
  runner_.answer("check", 200);
  EXPECT_EQ(listed({{"authorization", "Bearer tok"}}),
            (std::vector<std::string>{"find", "orders", "secret"}));
  // Stops the test on a mismatch, because the next line indexes the first run.
  ASSERT_EQ(runner_.names(), std::vector<std::string>{"check"});
  auto run = runner_.runs()[0];
  EXPECT_EQ(run.input.method, "MCP");
  EXPECT_EQ(run.input.path, "check");
  EXPECT_EQ(run.input.body, parse("{}"));
  EXPECT_EQ(run.input.params, parse("{}"));
  // The authorizer gets the token without its Bearer scheme and under corvane-jwt, although the
  // caller sent it as authorization.
  EXPECT_EQ(run.input.headers, parse(R"({"corvane-jwt":"tok"})"));
  EXPECT_EQ(run.environment, "production");
  EXPECT_EQ(run.organization, "");

  // A refusal, and a success without an explicit status, both keep the tool hidden.
  for (std::optional<std::uint16_t> status :
       {std::optional<std::uint16_t>(403), std::optional<std::uint16_t>()}) {
    // Replaces the earlier answer of 200. The tool disappearing again shows that the verdict of
    // the previous listing is not reused.
    runner_.answer("check", status);
    EXPECT_EQ(listed({{"corvane-jwt", "tok"}}), (std::vector<std::string>{"find", "orders"}));
  }
  // Without any declared server it is listed on the bare route.
  configs_ = {config_from_yaml(kOther)};
  EXPECT_EQ(listed(), std::vector<std::string>{"find"});
  // Three listings with a token ran the authorizer by now, yet none left a sample: authorizer runs
  // are not counted as calls are.
  EXPECT_TRUE(counter_->counts().empty());
}

TEST_F(Dispatcher, CallsRunTheToolWithTheCallersTokenAndAddress) {
  http_server::IpInfo client;
  client.client = client.socket = "192.0.2.7";
  // Any server's route reaches any tool.
  auto result = result_of(
      post(R"({"id":5,"method":"tools/call","params":{"name":"refund","arguments":{"order":9}}})",
           {{"authorization", "bearer abc"}}, std::string("a"), client));
  // The runner's JSON answer travels as text inside the content item, hence the escaped quotes.
  EXPECT_EQ(
      result,
      parse(R"({"content":[{"type":"text","text":"{\"ran\":\"refund\"}"}],"isError":false})"));
  auto run = runner_.runs().back();
  EXPECT_EQ(run.interface_name, "refund");
  EXPECT_EQ(run.input.method, "MCP");
  EXPECT_EQ(run.input.path, "refund");
  // The arguments reach the interface twice, as body and as params, so actions can read them from
  // either.
  EXPECT_EQ(run.input.body, parse(R"({"order":9})"));
  EXPECT_EQ(run.input.params, parse(R"({"order":9})"));
  EXPECT_EQ(run.input.headers, parse(R"({"corvane-jwt":"abc"})"));
  ASSERT_TRUE(run.input.ip);
  EXPECT_EQ(run.input.ip->client, "192.0.2.7");
  // Compares pointers: the run must hold the very counter given to the handler, not an equal one.
  EXPECT_EQ(run.api_counter, counter_);

  // Arguments left out run with an empty object; null runs with null; no credential, no header.
  result_of(post(R"({"id":6,"method":"tools/call","params":{"name":"find"}})"));
  EXPECT_EQ(runner_.runs().back().interface_name, "lookup");
  EXPECT_EQ(runner_.runs().back().input.body, parse("{}"));
  // Without a credential the headers are absent altogether, not an empty object.
  EXPECT_FALSE(runner_.runs().back().input.headers);
  result_of(post(R"({"id":7,"method":"tools/call","params":{"name":"find","arguments":null}})"));
  EXPECT_EQ(runner_.runs().back().input.params, boost::json::value());
}

TEST_F(Dispatcher, CallOutcomes) {
  // No params, params that are an array, a name that is a number and a params object without a
  // name all count as a missing name.
  for (const char* params :
       {"", R"(,"params":[1])", R"(,"params":{"name":3})", R"(,"params":{})"}) {
    EXPECT_EQ(post(std::string(R"({"id":1,"method":"tools/call")") + params + "}").body,
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool name"}})")
        << params;
  }
  // An unknown tool is a result with isError set, whereas a missing name is a JSON-RPC error.
  EXPECT_EQ(
      result_of(post(R"({"id":1,"method":"tools/call","params":{"name":"nope"}})")),
      parse(R"({"content":[{"type":"text","text":"no MCP tool 'nope' found"}],"isError":true})"));
  // The interface name is not the tool's name when the tool has its own.
  EXPECT_TRUE(result_of(post(R"({"id":1,"method":"tools/call","params":{"name":"lookup"}})"))
                  .at("isError")
                  .as_bool());
  EXPECT_TRUE(runner_.runs().empty());

  // The tool's 404 becomes isError in the result; result_of still requires HTTP 200 and no error
  // member.
  runner_.answer("orders", 404, parse(R"({"error":"not found"})"));
  EXPECT_EQ(
      result_of(post(R"({"id":1,"method":"tools/call","params":{"name":"orders"}})")),
      parse(R"({"content":[{"type":"text","text":"{\"error\":\"not found\"}"}],"isError":true})"));
  // 201 shows that success is not limited to a status of exactly 200.
  runner_.answer("orders", 201, parse("[1]"));
  EXPECT_EQ(
      result_of(post(R"({"id":1,"method":"tools/call","params":{"name":"orders"}})")).at("isError"),
      false);
}

TEST_F(Dispatcher, CallsAreCountedUnderTheConfiguration) {
  result_of(post(R"({"id":1,"method":"tools/call","params":{"name":"orders"}})"));
  result_of(post(R"({"id":2,"method":"tools/call","params":{"name":"find"}})"));
  // Matches no tool, so nothing runs and no sample may appear; the size check at the end depends
  // on it.
  result_of(post(R"({"id":3,"method":"tools/call","params":{"name":"nope"}})"));
  telemetry::ApiCounterLabels shop{
      "", "0190e0f4-0000-7000-8000-000000000001", "production", "unmanaged", "unknown", "mcp"};
  telemetry::ApiCounterLabels other = shop;
  // kOther has no cx_uuid, so its samples carry "unknown" in that label; the other labels equal
  // those of shop.
  other.configuration = "unknown";
  for (const auto& labels : {shop, other}) {
    EXPECT_EQ(counter_->total({"config_run", "count", labels}), 1u);
    EXPECT_EQ(counter_->total({"config_run", "ms_bin_100", labels}), 1u);
    // An elapsed time can't be predicted, so it gets just an upper bound, the one matching the
    // ms_bin_100 sample.
    EXPECT_LT(counter_->total({"config_run", "ms", labels}), 100u);
  }
  // Two configurations with three samples each, count, ms_bin_100 and ms, give 6; a sample under
  // any further label set would raise it.
  EXPECT_EQ(counter_->counts().size(), 6u);
}

}  // namespace
}  // namespace corvane::mcp
