// Organizations' interfaces served from the control-plane tables of the test PostgreSQL: lookups by
// every UUID form and by custom path with modules resolved, the refusals, invalidation by the
// pollers, early answers and their caps, documentation, the MCP endpoint and the router's layers.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "managed_api/config_lookup.hpp"
#include "managed_api/pollers.hpp"
#include "support.hpp"

namespace corvane::managed_api {
namespace {

using testing::call;
using testing::body_of;

// The text goes through fmt::format, so doubled braces stand for literal ones and the single pair
// takes `list_message`; a new literal brace must be doubled too. Other tests rely on details here:
// only "list" is enabled for MCP, "users" is both the name of one interface and the route of
// another, and "later" answers early and then waits.
boost::json::value orders_config(std::string_view list_message = "v1") {
  return boost::json::parse(fmt::format(R"({{
    "name": "orders",
    "docs": true,
    "mcp_servers": {{"shop": {{"default": true, "title": "Shop", "instructions": "Ask away"}}}},
    "interfaces": {{
      "list": {{"method": "GET", "route": "orders/list",
                "mcp": {{"enabled": true, "description": "The orders"}},
                "actions": [{{"name": "Out", "json_output": {{"version": "{}"}}}}]}},
      "create": {{"method": "POST", "route": "orders",
                  "actions": [{{"name": "Echo", "input": "a|body|"}}]}},
      "users": {{"method": "GET", "actions": [{{"name": "U", "json_output": {{"who": "named"}}}}]}},
      "users-post": {{"method": "POST", "route": "users",
                      "actions": [{{"name": "U", "json_output": {{"who": "routed"}}}}]}},
      "greet": {{"route": "greet", "actions": [{{"name": "G", "json_output": "a|module::greeting|"}}]}},
      "later": {{"method": "POST", "respond": "early",
                 "actions": [{{"name": "Wait", "delay": 3000}}]}}
    }}
  }})",
                                         list_message));
}

// The handles a test needs afterwards: the organization's UUID text, its custom path, and the
// configuration's id for a later redeploy.
struct Deployed {
  std::string org;
  std::string path;
  std::string config;
};

// The organization comes first because its UUID is needed for the module and the configuration.
// The path ends in eight random characters, so repeated runs against the same database do not
// collide. The module is the one that the "greet" interface refers to.
Deployed deploy_orders(testing::ControlPlane& plane) {
  auto& console = testing::Console::instance();
  Deployed out;
  out.path = "acme-" + testing::new_uuid().substr(0, 8);
  out.org = plane.organization(console, out.path);
  plane.deploy_module(out.org, "greeting", boost::json::object{{"message", "hi"}});
  out.config = plane.deploy(out.org, orders_config(), true, true);
  return out;
}

// The data of one action in the run's answer.
std::string data_of(const http_server::HttpResponse& response, std::string_view action) {
  auto body = boost::json::parse(response.body);
  const auto* data = body.is_object() ? body.as_object().if_contains("data") : nullptr;
  if (data == nullptr || !data->is_object() || !data->as_object().contains(action)) {
    // Falls back to the whole body when the action has no data, so a failed comparison prints the
    // error answer instead of throwing on a missing key. A body that is not JSON still throws in
    // the parse above.
    return response.body;
  }
  return json::to_text(data->as_object().at(action).at("data"));
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string header(const http_server::HttpResponse& response, std::string_view name) {
  auto value = http_server::find_header(response.headers, name);
  return value ? std::string(*value) : std::string("<none>");
}

TEST(ManagedRequests, ServesDeployedInterfacesByOrganizationInAnyForm) {
  REQUIRE_CONTROL_PLANE(plane);
  auto deployed = deploy_orders(plane);
  std::string simple = deployed.org;
  std::erase(simple, '-');
  // Six ways to name one organization: as stored, in upper case, in braces, as a URN, without
  // hyphens, and by custom path. All must reach the same deployment.
  for (const std::string& org : {deployed.org, upper(deployed.org), "{" + deployed.org + "}",
                                 "urn:uuid:" + deployed.org, simple, deployed.path}) {
    auto response = call("GET", "/" + org + "/production/orders/list");
    EXPECT_EQ(response.status, 200u) << org << " " << response.body;
    EXPECT_EQ(data_of(response, "Out"), R"({"version":"v1"})") << org;
    EXPECT_EQ(header(response, "x-corvane-ver"), "3.11.0");
    EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
  }
  // Staging serves the same deployment; the body reaches the run.
  auto created = call("POST", "/" + deployed.org + "/staging/orders",
                      {{"content-type", "application/json"}}, R"({"sku":"pen"})");
  EXPECT_EQ(created.status, 200u);
  EXPECT_EQ(data_of(created, "Echo"), R"({"sku":"pen"})");
  // Modules are resolved from the environment's deployed modules.
  EXPECT_EQ(data_of(call("GET", "/" + deployed.org + "/production/greet"), "G"), R"({"message":"hi"})");
  // The interface named by the route decides alone in its configuration.
  EXPECT_EQ(data_of(call("GET", "/" + deployed.org + "/production/users"), "U"), R"({"who":"named"})");
  // "users-post" has the route "users" and accepts POST, yet it is not tried: the path matches the
  // name of the GET interface "users" first, and that one does not take POST.
  EXPECT_EQ(body_of(call("POST", "/" + deployed.org + "/production/users")).at("error"),
            "Unable to find config");
}

TEST(ManagedRequests, RefusalsCarryTheDocumentedBodies) {
  REQUIRE_CONTROL_PLANE(plane);
  auto deployed = deploy_orders(plane);
  // `has_st` tells whether the answer carries an "st" field. It is absent when the path lacks an
  // organization or an environment, and present once both segments are there, even if the
  // environment is unsupported.
  struct Case {
    std::string method, target;
    std::string error;
    bool has_st;
  };
  // "Production" is refused although organizations are matched in any case, so environment names
  // are case-sensitive. A trailing slash makes a different route, and a wrong method gives the
  // same answer as an unknown interface.
  const Case cases[] = {
      {"GET", "/", "URI must have an organization UUID", false},
      {"GET", "//", "URI must have an organization UUID", false},
      {"GET", "/acme", "URI must have an environment", false},
      {"GET", "/" + deployed.org + "/prod/orders/list", "unsupported environment: prod", true},
      {"GET", "/" + deployed.org + "/Production/orders/list",
       "unsupported environment: Production", true},
      {"GET", "/" + deployed.org + "/production/orders/list/", "Unable to find config", true},
      {"DELETE", "/" + deployed.org + "/production/orders/list", "Unable to find config", true},
      {"GET", "/" + testing::new_uuid() + "/production/orders/list", "Unable to find config",
       true},
      {"GET", "/nosuch-path/production/orders/list?a=1", "Unable to find config", true},
  };
  for (const auto& c : cases) {
    auto response = call(c.method, c.target);
    EXPECT_EQ(response.status, 404u) << c.target;
    auto body = body_of(response).as_object();
    EXPECT_EQ(testing::text_of(body.at("error")), c.error) << c.target;
    EXPECT_EQ(testing::text_of(body.at("method")), c.method);
    // The target is echoed as it was sent, with its query string; the last row carries "?a=1" to
    // pin this.
    EXPECT_EQ(testing::text_of(body.at("uri")), c.target);
    EXPECT_EQ(body.contains("st"), c.has_st) << c.target;
    if (c.has_st) {
      // Only the type is checked, not the value.
      EXPECT_TRUE(body.at("st").is_number());
    }
  }
  // A multipart body cannot be split without the boundary parameter, which this content type
  // leaves out. This answer has its own shape, with "success" as a string and none of the fields
  // checked above.
  auto unreadable = call("POST", "/" + deployed.org + "/production/orders",
                         {{"content-type", "multipart/form-data"}}, "x");
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_EQ(unreadable.body, R"({"msg":"failed to parse request body","success":"false"})");
}

TEST(ManagedRequests, PollersServeANewRevisionAndDroppedConfigurations) {
  REQUIRE_CONTROL_PLANE(plane);
  auto deployed = deploy_orders(plane);
  const std::string target = "/" + deployed.org + "/production/orders/list";
  // Carries what one cycle has seen over to the next, so the same object must be passed to every
  // call.
  ConfigPollerState state;
  testing::run(config_poll_cycle(state));  // the first full query only takes the snapshot
  EXPECT_TRUE(state.snapshot_taken);
  EXPECT_EQ(data_of(call("GET", target), "Out"), R"({"version":"v1"})");
  // This call and the one before it fill the cache for both environments. The checks below depend
  // on it: one entry must be replaced and the other must survive.
  EXPECT_EQ(data_of(call("GET", "/" + deployed.org + "/staging/orders/list"), "Out"),
            R"({"version":"v1"})");

  plane.redeploy(deployed.config, orders_config("v2"), "production");
  EXPECT_EQ(data_of(call("GET", target), "Out"), R"({"version":"v1"})");  // cached until the poller runs
  testing::run(config_poll_cycle(state));
  EXPECT_EQ(data_of(call("GET", target), "Out"), R"({"version":"v2"})");
  // Only the production key was invalidated: staging still serves its cached list.
  EXPECT_TRUE(managed_config_cache().find(deployed.org + ":staging") != nullptr);

  // A configuration that fails to read is dropped with its event while the others serve.
  corvane::testing::LogLines::get().clear();
  // The text is valid JSON and can be deployed; it fails only when read as a configuration,
  // because "actions" is a number. The log was cleared just before, so the count below covers this
  // deployment alone.
  plane.deploy(deployed.org, boost::json::parse(R"({"name":"broken","password":"hunter2x",)"
                                                R"("interfaces":{"b":{"actions":5}}})"));
  testing::run(config_poll_cycle(state));
  EXPECT_EQ(data_of(call("GET", target), "Out"), R"({"version":"v2"})");
  auto events = corvane::testing::event_fields(
      "managed config failed to deserialize; dropping it — every interface in this config will "
      "return \"Unable to find config\" until fixed");
  // Must be an ASSERT, since the next lines index the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(testing::text_of(events[0].at("organization_uuid")), deployed.org);
  EXPECT_EQ(events[0].at("environment"), "production");

  // A module change reaches both environments of its organization.
  ModulePollerState modules;
  // Runs before the change so that the second cycle has an earlier state to compare with.
  testing::run(module_poll_cycle(modules));
  // The answer is not used; the request leaves a cached staging entry for the second cycle to
  // remove.
  call("GET", "/" + deployed.org + "/staging/greet");
  // No interface refers to this module, and both entries are still dropped: invalidation goes by
  // organization, not by which modules a configuration uses.
  plane.deploy_module(deployed.org, "other", boost::json::object{});
  testing::run(module_poll_cycle(modules));
  EXPECT_EQ(managed_config_cache().find(deployed.org + ":staging"), nullptr);
  EXPECT_EQ(managed_config_cache().find(deployed.org + ":production"), nullptr);
}

TEST(ManagedRequests, PollIntervalAndCacheTtlSettings) {
  // Anything but a positive whole number falls back to 2 seconds, including zero, a unit suffix
  // and a lone plus sign. A leading plus before digits is accepted.
  const std::pair<const char*, long> intervals[] = {
      {nullptr, 2}, {"0", 2}, {"-5", 2}, {"10s", 2}, {"", 2}, {"+10", 10}, {"7", 7}, {"+", 2}};
  for (const auto& [text, seconds] : intervals) {
    EXPECT_EQ(poll_interval(text).count(), seconds) << (text ? text : "unset");
  }
  // Unlike the interval, zero is a valid setting here. The two long values take different paths:
  // twenty nines do not fit in 64 bits and fall back to 60, while fourteen nines do fit and are
  // cut to 31,536,000,000 seconds, which is 1000 years of 365 days.
  const std::pair<const char*, long> ttls[] = {
      {nullptr, 60}, {"0", 0}, {"+30", 30}, {"30s", 60}, {" 30", 60}, {"-1", 60}, {"", 60},
      {"99999999999999999999", 60}, {"99999999999999", 31'536'000'000}};
  for (const auto& [text, seconds] : ttls) {
    EXPECT_EQ(config_cache_ttl(text).count(), seconds) << (text ? text : "unset");
  }
}

TEST(ManagedRequests, EarlyAnswersAreAdmittedUpToTheOrganizationsCap) {
  REQUIRE_CONTROL_PLANE(plane);
  auto deployed = deploy_orders(plane);
  ::setenv("CORVANE__MAX_DETACHED_RUNS", "1", 1);
  // The interface has no route of its own and is reached by its name.
  const std::string target = "/" + deployed.org + "/production/later";
  // The answer arrives while the run is still in its delay, so the run holds the single slot when
  // the second request comes in. Shortening the delay in the configuration could let it finish
  // first and turn the 429 into a 202.
  auto first = call("POST", target);
  EXPECT_EQ(first.status, 202u) << first.body;
  auto admitted = body_of(first).as_object();
  EXPECT_EQ(admitted.at("accepted"), true);
  // 36 characters is the length of a hyphenated UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(admitted.at("request_id").as_string().size(), 36u);
  EXPECT_EQ(header(first, "x-corvane-gv"), "v3.11.0");
  auto second = call("POST", target);
  EXPECT_EQ(second.status, 429u);
  EXPECT_EQ(second.body,
            R"({"accepted":false,"error":"organisation is at its limit of 1 concurrent respond: )"
            R"(early runs; retry when one finishes, or raise CORVANE__MAX_DETACHED_RUNS"})");
  ::unsetenv("CORVANE__MAX_DETACHED_RUNS");
}

TEST(ManagedRequests, DocumentationAndMcpOfAnEnvironment) {
  REQUIRE_CONTROL_PLANE(plane);
  auto deployed = deploy_orders(plane);
  const std::string base = "/" + deployed.org + "/production/";
  // Posts JSON to a path below the production environment, so callers vary only the endpoint's
  // spelling and the message.
  auto rpc = [&](std::string path, std::string body) {
    return call("POST", base + path, {{"content-type", "application/json"}}, std::move(body));
  };
  // No identity before the environment was loaded.
  auto before = body_of(rpc("mcp", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  // This has to stay the organization's first request. The calls below load the environment, after
  // which the same message returns the instructions.
  EXPECT_FALSE(before.at("result").as_object().contains("instructions"));

  auto document = call("GET", base + "docs.json");
  EXPECT_EQ(document.status, 200u);
  ASSERT_EQ(document.headers.size(), 3u);  // content-type, then the cross-origin layer's two
  EXPECT_EQ(header(document, "content-type"), "application/json");
  auto openapi = body_of(document).as_object();
  EXPECT_EQ(testing::text_of(openapi.at("info").at("title")), deployed.org);
  EXPECT_TRUE(openapi.at("paths").as_object().size() > 0);
  // An unsupported environment does not give a 404 here as it does for interfaces: a generic
  // document comes back, with the server URL still ending in the name that was asked for.
  auto fallback = body_of(call("GET", "/" + deployed.org + "/prod/docs.json")).as_object();
  EXPECT_EQ(fallback.at("info").at("title"), "API Documentation");
  EXPECT_TRUE(fallback.at("servers").at(0).at("url").as_string().ends_with("/prod"));
  auto page = call("GET", base + "documentation");
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  // The page does not carry the version header that the answers of interface runs have.
  EXPECT_EQ(header(page, "x-corvane-ver"), "<none>");
  EXPECT_EQ(call("GET", base + "Documentation").status, 404u);
  // The stylesheet is served from the root, outside any organization, and answers a POST as well.
  EXPECT_EQ(call("POST", "/swagger-ui.css").status, 200u);

  auto tools = body_of(rpc("mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  // Six interfaces are deployed, but only "list" enables MCP, so it is the single tool.
  ASSERT_EQ(tools.at("result").at("tools").as_array().size(), 1u);
  EXPECT_EQ(tools.at("result").at("tools").at(0).at("name"), "list");
  auto after = body_of(rpc("mcp/", R"({"jsonrpc":"2.0","id":3,"method":"initialize"})"));
  // The path names no server, so the one marked as default, "shop", supplies its instructions. The
  // trailing slash in the request makes no difference.
  EXPECT_EQ(after.at("result").at("instructions"), "Ask away");
  auto called = body_of(rpc("mcp", R"({"jsonrpc":"2.0","id":4,"method":"tools/call",)"
                                    R"("params":{"name":"list"}})"));
  EXPECT_EQ(called.at("result").at("isError"), false);
  auto unknown = body_of(rpc("mcp/nosuch", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"));
  // -32601 is the JSON-RPC code for "method not found"; here it reports a server name that the
  // configuration does not have.
  EXPECT_EQ(unknown.at("error").at("code"), -32601);
  EXPECT_EQ(call("GET", base + "mcp").status, 405u);
  // Only the exact segment "mcp" is the endpoint; "mcpx" is looked up as an ordinary interface.
  EXPECT_EQ(body_of(call("GET", base + "mcpx")).at("error"), "Unable to find config");
}

TEST(ManagedRequests, RouterLayersAndFixedRoutes) {
  // No control plane is needed in this test, because these requests are answered before any table
  // is read.
  auto preflight = call("OPTIONS", "/anything/at/all");
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(header(preflight, "access-control-allow-headers"), "*");
  EXPECT_EQ(header(preflight, "vary"),
            "origin, access-control-request-method, access-control-request-headers");
  auto wrong_method = call("GET", "/internal/ws/publish");
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(header(wrong_method, "allow"), "POST");
  EXPECT_EQ(call("HEAD", "/readyz").status, 200u);
  EXPECT_EQ(call("GET", "/livez").body, R"({"status":"ok"})");
  EXPECT_EQ(call("GET", "/config/schema").status, 501u);
  // The fixed route matches the exact path only. With one more segment the path is read as
  // organization "livez" and environment "x", and the environment is refused.
  EXPECT_EQ(body_of(call("GET", "/livez/x")).at("error"), "unsupported environment: x");
  // The default is 100 * 1024 * 1024 bytes. It also replaces negative and overflowing values,
  // while "0" is kept as a real limit.
  EXPECT_EQ(managed_body_limit(nullptr), 104'857'600u);
  EXPECT_EQ(managed_body_limit("+2048"), 2048u);
  EXPECT_EQ(managed_body_limit("0"), 0u);
  EXPECT_EQ(managed_body_limit("-1"), 104'857'600u);
  EXPECT_EQ(managed_body_limit("99999999999999999999"), 104'857'600u);
}

// The protocol's own client at /{org}/production/mcp of a managed server on a loopback port.
TEST(ManagedRequests, ReferenceMcpClientListsAndCallsTools) {
  REQUIRE_CONTROL_PLANE(plane);
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  // Without the variable the paths are relative, so the test must then be started from the source
  // directory.
  const std::filesystem::path source(root ? root : ".");
  const auto sdk = source / ".deps" / "mcp-client";
  const bool ready =
      ::system("command -v node > /dev/null 2>&1") == 0 &&
      std::filesystem::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json");
  if (!ready) {
    // Where services are required, a missing tool is a failure, so the test cannot drop out
    // unnoticed; elsewhere it is only skipped.
    if (postgres::testing::services_required()) FAIL() << "node and the MCP SDK are required";
    GTEST_SKIP() << "node or the MCP SDK missing: run scripts/setup.sh --tests";
  }
  auto deployed = deploy_orders(plane);
  testing::router();  // the run services of the process
  ManagedServerOptions options;
  // Port 0 lets the system pick a free port; the actual one is read from the started server when
  // the command is built.
  options.address = "127.0.0.1:0";
  runners::install_process_services(RunMode::ManagedServer);
  auto services = program::make_run_services(RunMode::ManagedServer);
  options.context.runner = runners::interface_runner(services, false);
  options.context.services = services;
  // The server runs on the test runtime's context and has to make progress there while this thread
  // is blocked reading the client's output.
  auto server = ManagedApiServer::start(corvane::testing::test_runtime().io_context(),
                                        std::move(options));
  ASSERT_TRUE(server.has_value());
  // The client's error stream is merged into the pipe, so a failed check below prints the client's
  // own messages.
  const std::string command =
      "node " + (source / "tests/managed_api/reference_client.mjs").string() +
      " http://127.0.0.1:" + std::to_string((*server)->port()) + "/" + deployed.org +
      "/production/mcp " + sdk.string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the client and returns its exit status. The output is read to its end first,
  // as a client with much to print could otherwise block on a full pipe.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // A zero exit status alone is not enough; the client must also report that its checks ran
  // through.
  EXPECT_NE(output.find("all checks passed"), std::string::npos) << output;
  (*server)->stop();
}

}  // namespace
}  // namespace corvane::managed_api
