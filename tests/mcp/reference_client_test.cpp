// The MCP endpoint of the real `corvane server`: the npm reference client (the MCP SDK's Client
// over its streamable HTTP transport) on examples/mcp.yaml, and a tool's network policy applied
// over /mcp exactly as on its HTTP route.

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "http_client/services.hpp"
#include "program/process_support.hpp"

namespace corvane::testing {
namespace {

// Runs the real server as a child process on loopback and checks it from outside, once through a
// Node script using the MCP SDK and once through plain HTTP requests. The Server helper waits a
// limited time for the process to answer, but does not fail by itself, so each test asserts up()
// before going on. Each test creates its temporary directory before the server, so the directory
// outlives the process that uses it. The source root comes from CORVANE_SOURCE_DIR, or else is the
// current directory.
std::filesystem::path source_dir() {
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".");
}

// A server on a free loopback port, up once /livez answers.
class Server {
 public:
  Server(const std::filesystem::path& config, const TempDir& dir,
         std::vector<std::pair<std::string, std::string>> env = {}) {
    PortHolder holder;
    port_ = holder.port();
    // The port has to be free again before the child process can bind it.
    holder.release();
    env.emplace_back("CORVANE_LOG_LVL", "ERROR");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"server", "--config", config.string(), "--address", "127.0.0.1",
                                 "--port", std::to_string(port_), "--metrics-address", "off"},
        dir.path(), env);
    // At most 200 tries with 25 ms between them, so about five seconds of sleeping at worst.
    for (int i = 0; i < 200 && http_request(port_, "GET", "/livez").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  int port() const { return port_; }
  bool up() const { return http_request(port_, "GET", "/livez").status == 200; }
  std::string err() const { return process_->err(); }

 private:
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST(ReferenceClient, InitializesListsAndCallsOnEveryServer) {
  auto node = http_client::testing::find_program("node");
  auto sdk = source_dir() / ".deps" / "mcp-client";
  bool ready = !node.empty() &&
               std::filesystem::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json");
  if (!ready) {
    // Where services are required, a missing tool is a failure, so that the test cannot drop out
    // unnoticed; elsewhere it is skipped.
    if (http_client::testing::services_required()) {
      FAIL() << "node and the MCP SDK (scripts/setup.sh --tests) are required: "
                "CORVANE_TEST_SERVICES_REQUIRED is set";
    }
    GTEST_SKIP() << "node or the MCP SDK missing: run scripts/setup.sh --tests";
  }
  TempDir dir;
  Server server(source_dir() / "examples" / "mcp.yaml", dir,
                {{"CORVANE_MCP_EXAMPLE_SECRET", "reference-secret"}});
  ASSERT_TRUE(server.up()) << server.err();

  // The secret is the one given to the server's environment above, so both sides agree. Sending
  // stderr to stdout puts the script's errors into the output printed on failure.
  std::string command = node + " " +
                        (source_dir() / "tests/mcp/reference_client/client.mjs").string() +
                        " http://127.0.0.1:" + std::to_string(server.port()) + " " + sdk.string() +
                        " reference-secret 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called only after reading to the end of the output; it waits for the script and returns its
  // exit status.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // The exit status alone would also accept a script that ended early without an error.
  EXPECT_NE(output.find("all checks passed"), std::string::npos) << output;
}

TEST(McpNetworkPolicy, RefusedOverMcpExactlyAsOnTheRoute) {
  TempDir dir;
  auto config = dir.write("policy.yaml", R"(name: policy
interfaces:
  inner:
    route: /inner
    network:
      ip: {allow: [10.9.9.9]}
      on_deny: {status: 451, body: {refused: true}}
    mcp: {enabled: true}
    actions:
      - name: Any
        hide_metrics: true
        json_output: {n: 1}
  open:
    route: /open
    mcp: {enabled: true}
    actions:
      - name: Any
        hide_metrics: true
        json_output: {n: 1}
)");
  Server server(config, dir);
  ASSERT_TRUE(server.up()) << server.err();

  auto route = http_request(server.port(), "GET", "/inner");
  EXPECT_EQ(route.status, 451);
  EXPECT_EQ(route.body, R"({"refused":true})");
  auto call = [&](const char* tool) {
    auto answer = http_request(
        server.port(), "POST", "/mcp",
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + tool +
            R"("}})");
    // Even a refused tool is HTTP 200 here: the 451 of the route turns into isError, and the
    // configured body becomes the text.
    EXPECT_EQ(answer.status, 200);
    return boost::json::parse(answer.body).at("result");
  };
  auto refused = call("inner");
  EXPECT_EQ(refused.at("isError"), true);
  EXPECT_EQ(refused.at("content").at(0).at("text"), R"({"refused":true})");
  auto allowed = call("open");
  EXPECT_EQ(allowed.at("isError"), false);
  // An allowed call returns the whole reply as text, with the output under the action's name,
  // "Any".
  EXPECT_EQ(allowed.at("content").at(0).at("text"), R"({"data":{"Any":{"data":{"n":1}}}})");
}

}  // namespace
}  // namespace corvane::testing
