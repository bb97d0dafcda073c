// The managed MCP endpoint over an in-memory source: what is loaded when, server selection per
// method, tool search per server, route and method targets, the -32603 texts and the "managed"
// counter samples.

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"
#include "mcp/managed.hpp"
#include "mcp_support.hpp"

namespace corvane::mcp {
namespace {

using testing::config_from_yaml;
using testing::parse;

// Calls the managed handler directly, without HTTP, against a source held in memory and a scripted
// runner. A listing or call first loads the environment's configs, which also fills the registry
// cache, then picks the server and its tools; a call, or a listing with an authorizer, goes on to
// look up the interface by route and method and run it. The source logs loads and lookups, the
// runner logs runs and the counter gathers samples, so tests check side effects as well as
// replies. These records add up within a test, which makes the order of calls matter.
constexpr const char* kDeployed = R"(name: deployed
cx_uuid: 0190e0f4-0000-7000-8000-00000000000a
mcp_servers:
  a: {default: true, title: Team A, instructions: Use a.}
  b: {}
interfaces:
  create:
    method: post
    route: /orders/create
    mcp: {enabled: true, list_authorizer: gate}
    actions: []
  status:
    mcp: {enabled: true, server: b}
    actions: []
  gate:
    method: POST
    actions: []
)";

class InMemorySource final : public ManagedMcpSource {
 public:
  // Records the attempt before checking the environment, so failed loads appear in the log too.
  // Only a successful load stores a registry, under the key "organization:environment".
  boost::asio::awaitable<std::expected<ConfigList, std::string>> load_environment_configs(
      std::string organization, std::string environment) override {
    loads.push_back(organization + ":" + environment);
    if (environment != "production" && environment != "staging") {
      co_return std::unexpected("unsupported environment: " + environment);
    }
    cache[organization + ":" + environment] =
        std::make_shared<McpServerRegistry>(build_mcp_servers(configs));
    co_return configs;
  }
  // Resolves an interface by route and method, without checking the environment or touching the
  // cache. A missing route falls back to the interface name and a missing method to GET: "status"
  // is found as GET status, "create" as POST /orders/create.
  boost::asio::awaitable<std::expected<ManagedConfigMatch, std::string>> find_managed_config(
      std::string organization, std::string environment, std::string route,
      std::string method) override {
    lookups.push_back(organization + " " + environment + " " + method + " " + route);
    for (const auto& config : configs) {
      for (const auto& [name, interface] : config->interfaces) {
        std::string own = interface->route.value_or(name);
        std::string verb = interface->method.value_or("GET");
        // Through unsigned char, because toupper is undefined for negative values other than EOF.
        // The config's "post" thus compares equal to "POST".
        for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Names in gone stay in the loaded configs but stop resolving, which lets a test separate
        // finding a tool from resolving its interface.
        if (own == route && verb == method && !gone.contains(name)) {
          co_return ManagedConfigMatch{config, name};
        }
      }
    }
    co_return std::unexpected(std::string("Unable to find config"));
  }
  // Returns null until a load has succeeded for that key. The key is copied into a string because
  // the map's default comparison cannot search by string_view.
  std::shared_ptr<const McpServerRegistry> cached_registry(std::string_view key) const override {
    auto found = cache.find(std::string(key));
    return found == cache.end() ? nullptr : found->second;
  }

  ConfigList configs;
  std::set<std::string> gone;
  std::vector<std::string> loads;
  std::vector<std::string> lookups;
  std::map<std::string, std::shared_ptr<const McpServerRegistry>> cache;
};

class ManagedEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = std::make_shared<InMemorySource>();
    source_->configs = {config_from_yaml(kDeployed)};
    context_.source = source_;
    context_.runner = runner_.runner();
    context_.region = "eu-1";
  }
  // Runs the handler to its end and checks the HTTP status, 200 unless the test names another. An
  // empty body comes back as JSON null, so parse is not given empty text.
  boost::json::value call(std::string body, std::optional<std::string> server = std::nullopt,
                          std::string environment = "production",
                          http_server::HeaderList headers = {}, unsigned status = 200) {
    auto response = testing::run(handle_managed_mcp(context_, parse(body), "org-1", environment,
                                                    headers, counter_, std::move(server)));
    EXPECT_EQ(response.status, status);
    return response.body.empty() ? boost::json::value() : parse(response.body);
  }

  std::shared_ptr<InMemorySource> source_;
  // The function handed to context_ points back at this object. Declared before context_, it is
  // destroyed after it.
  testing::ScriptedRunner runner_;
  ManagedMcpContext context_;
  std::shared_ptr<telemetry::ApiCounter> counter_ = std::make_shared<telemetry::ApiCounter>();
};

TEST_F(ManagedEndpoint, PingAndInitializeLoadNothing) {
  // The unknown server and the unsupported environment matter only to listing and calling.
  EXPECT_EQ(call(R"({"id":1,"method":"ping"})", std::string("nosuch"), "prod"),
            parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  // With no registry cached yet, initialize answers without a title instead of loading one.
  auto before = call(R"({"id":1,"method":"initialize"})");
  EXPECT_FALSE(before.at("result").at("serverInfo").as_object().contains("title"));
  EXPECT_TRUE(source_->loads.empty());
  // A listing caches the registry; initialize then names the default server.
  call(R"({"id":2,"method":"tools/list"})");
  auto after = call(R"({"id":3,"method":"initialize"})");
  EXPECT_EQ(after.at("result").at("serverInfo").at("title"), "Team A");
  EXPECT_EQ(after.at("result").at("instructions"), "Use a.");
  // An unknown server only loses the title here; with the same cached registry, a listing would
  // get an error.
  EXPECT_FALSE(call(R"({"id":3,"method":"initialize"})", std::string("nosuch"))
                   .at("result")
                   .at("serverInfo")
                   .as_object()
                   .contains("title"));
  // Without an id the call is a notification: 202 and no body, even though the tool name is
  // missing.
  EXPECT_EQ(call(R"({"method":"tools/call"})", std::nullopt, "production", {}, 202),
            boost::json::value());
  EXPECT_EQ(call("null").at("error").at("code"), -32700);
  EXPECT_EQ(call("null").at("error").at("message"),
            "invalid type: null, expected struct JsonRpcRequest");
}

TEST_F(ManagedEndpoint, LoadAndServerFailures) {
  EXPECT_EQ(
      call(R"({"id":1,"method":"tools/list"})", std::nullopt, "prod").at("error"),
      parse(
          R"({"code":-32603,"message":"failed to load configs: unsupported environment: prod"})"));
  // A call fails in the same way as a listing, since the configs are loaded before the tool is
  // searched.
  EXPECT_EQ(
      call(R"({"id":1,"method":"tools/call","params":{"name":"create"}})", std::nullopt, "prod")
          .at("error")
          .at("code"),
      -32603);
  EXPECT_EQ(call(R"({"id":1,"method":"tools/list"})", std::string("nosuch")).at("error"),
            parse(R"({"code":-32601,"message":"unknown MCP server 'nosuch'"})"));
  // Empty params on a working environment give an error of their own, unlike a name that matches
  // no tool, which is reported inside a result.
  EXPECT_EQ(call(R"({"id":1,"method":"tools/call","params":{}})").at("error"),
            parse(R"({"code":-32602,"message":"missing tool name"})"));
  EXPECT_EQ(call(R"({"id":1,"method":"other"})").at("error").at("message"),
            "method not found: other");
}

// The managed endpoint answers a batch as the node's own does, before anything is loaded or run.
TEST_F(ManagedEndpoint, BatchesAreInvalidRequests) {
  // An empty array has no id to echo, so the reply carries null.
  EXPECT_EQ(call("[]"), parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                              R"("message":"Invalid Request"}})"));
  EXPECT_EQ(call(R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create"}}])")
                .at("error")
                .at("code"),
            -32600);
  // An array is not refused as such: this one is read as a single request by position, version, id
  // and method, and gets a normal ping reply.
  EXPECT_EQ(call(R"(["2.0",3,"ping"])"), parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_TRUE(runner_.runs().empty());
  EXPECT_TRUE(counter_->counts().empty());
}

TEST_F(ManagedEndpoint, ToolsAreSearchedOnTheSelectedServerOnly) {
  // "status" belongs to server b, so asking on a finds nothing. The miss is a result with isError
  // set, not a JSON-RPC error, and counts no run.
  auto missing =
      call(R"({"id":1,"method":"tools/call","params":{"name":"status"}})", std::string("a"));
  EXPECT_EQ(
      missing.at("result"),
      parse(R"({"content":[{"type":"text","text":"no MCP tool 'status' found"}],"isError":true})"));
  EXPECT_TRUE(counter_->counts().empty());

  runner_.answer("status", std::nullopt, parse(R"({"state":"open"})"));
  auto found =
      call(R"({"id":2,"method":"tools/call","params":{"name":"status","arguments":{"n":1}}})",
           std::string("b"), "staging", {{"corvane-jwt", "tok"}});
  EXPECT_EQ(found.at("result").at("isError"), false);
  // The interface sets neither route nor method, so the lookup uses its name and GET.
  ASSERT_EQ(source_->lookups.back(), "org-1 staging GET status");
  auto run = runner_.runs().back();
  EXPECT_EQ(run.input.method, "GET");
  EXPECT_EQ(run.input.path, "status");
  // The tool's arguments become the body of the run, even though the method is GET.
  EXPECT_EQ(run.input.body, parse(R"({"n":1})"));
  EXPECT_EQ(run.input.headers, parse(R"({"corvane-jwt":"tok"})"));
  EXPECT_EQ(run.organization, "org-1");
  EXPECT_EQ(run.environment, "staging");

  // The default server's tool, by its route and upper-cased method.
  call(R"({"id":3,"method":"tools/call","params":{"name":"create"}})");
  EXPECT_EQ(source_->lookups.back(), "org-1 production POST /orders/create");
  // The labels name staging, so they match only the first call; the later one ran in production
  // and must not raise these totals.
  telemetry::ApiCounterLabels labels{
      "org-1", "0190e0f4-0000-7000-8000-00000000000a", "staging", "managed", "eu-1", "mcp"};
  EXPECT_EQ(counter_->total({"config_run", "count", labels}), 1u);
  EXPECT_EQ(counter_->total({"config_run", "ms_bin_100", labels}), 1u);

  // A tool whose interface no longer resolves.
  source_->gone.insert("create");
  EXPECT_EQ(call(R"({"id":4,"method":"tools/call","params":{"name":"create"}})").at("error"),
            parse(R"({"code":-32603,"message":"config resolve failed: Unable to find config"})"));
}

TEST_F(ManagedEndpoint, ListingsBehindAuthorizersCountOnlyWhenOneAllowed) {
  // Lists the default server, a, so "status" on server b never shows up. The only tool that can
  // appear is "create", behind the authorizer "gate".
  auto names = [&](http_server::HeaderList headers) {
    std::vector<std::string> out;
    auto reply =
        call(R"({"id":1,"method":"tools/list"})", std::nullopt, "production", std::move(headers));
    for (const auto& tool : reply.at("result").at("tools").as_array())
      out.emplace_back(tool.at("name").as_string());
    return out;
  };
  // Without a token the tool is hidden and the authorizer is not even run.
  EXPECT_TRUE(names({}).empty());
  EXPECT_TRUE(runner_.runs().empty());
  // A 403 from the authorizer hides the tool but leaves the listing itself a normal, empty result.
  runner_.answer("gate", 403);
  EXPECT_TRUE(names({{"authorization", "Bearer t"}}).empty());
  EXPECT_TRUE(counter_->counts().empty());
  // The authorizer runs with the token header only, looked up under its own method.
  auto run = runner_.runs().back();
  EXPECT_EQ(source_->lookups.back(), "org-1 production POST gate");
  // Neither a method nor a body is passed on, although the interface is looked up as POST.
  EXPECT_FALSE(run.input.method);
  EXPECT_FALSE(run.input.body);
  EXPECT_EQ(run.input.headers, parse(R"({"corvane-jwt":"t"})"));

  // Replaces the 403 scripted above; 204 is enough to allow the tool.
  runner_.answer("gate", 204);
  EXPECT_EQ(names({{"authorization", "Bearer t"}}), std::vector<std::string>{"create"});
  // A listing belongs to no single config, so "tools_list" stands where a tool call has the
  // config's uuid.
  telemetry::ApiCounterLabels labels{"org-1",   "tools_list", "production",
                                       "managed", "eu-1",       "mcp"};
  EXPECT_EQ(counter_->total({"config_run", "count", labels}), 1u);
  // One entry in all: the refused listings added nothing, and the allowed one adds a count without
  // a time bin.
  EXPECT_EQ(counter_->counts().size(), 1u);
}

}  // namespace
}  // namespace corvane::mcp
