// `corvane server` running an agent action: the model is a loopback fake, one tool is an interface
// of the same configuration and one comes from the server's own /mcp endpoint.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "program/process_support.hpp"
#include "support/loopback_server.hpp"

namespace corvane::agent {
namespace {

namespace bj = boost::json;
using corvane::testing::Connection;
using corvane::testing::FakeServer;
using corvane::testing::SeenRequest;
using corvane::testing::HttpAnswer;
using corvane::testing::PortHolder;
using corvane::testing::Process;
using corvane::testing::TempDir;

// Starts the real server as a child process on a loopback port and sends one question to its `ask`
// interface, whose agent talks to a scripted model inside the test process. The model's first
// reply asks for two tools: `stock`, which the agent finds in its own configuration, and `double`,
// which it reaches by calling back into the same server at /mcp. The test then reads the HTTP
// answer and checks the final text and how both calls were recorded.
TEST(AgentServer, CallsAnInterfaceAndTheServersOwnMcpTool) {
  PortHolder holder;
  const int port = holder.port();
  // The port number goes into the configuration's own /mcp address, so it has to be known before
  // the server starts; releasing it lets the child bind it.
  holder.release();
  // Declared before the model, whose handler holds a reference to it, so it is destroyed after the
  // model.
  std::atomic<int> turn{0};
  FakeServer model([&turn](const SeenRequest&, Connection& c) {
    // Later requests get the final text whatever the tools answered, so it is the checks on
    // `tool_calls` that show the tools ran.
    const int n = turn++;
    std::string reply;
    if (n == 0) {
      reply = R"({"choices":[{"message":{"role":"assistant","tool_calls":[)"
              R"({"id":"a","type":"function","function":{"name":"stock","arguments":"{\"sku\":\"pen\"}"}},)"
              R"({"id":"b","type":"function","function":{"name":"double","arguments":"{\"n\":21}"}}]}}]})";
    } else {
      reply = R"({"choices":[{"message":{"role":"assistant","content":"pen: 12, doubled 42"}}]})";
    }
    c.reply(200, reply, {{"Content-Type", "application/json"}});
  });
  TempDir dir;
  // `double` is not in `tools`, so the agent gets it through the mcp entry. Its output is a fixed
  // 42 that ignores `n`, while `stock` copies `sku` from the call's arguments.
  const std::string config = R"(name: assistant
interfaces:
  ask:
    method: POST
    route: /ask
    actions:
      - name: Agent
        hide_metrics: true
        agent:
          url: )" + model.url("/v1/chat/completions") + R"(
          model: m1
          input: a|body::question|
          tools: [stock]
          mcp:
            - url: http://127.0.0.1:)" + std::to_string(port) + R"(/mcp
  stock:
    description: Units in stock of one item
    actions:
      - name: Count
        hide_metrics: true
        json_output: {sku: "a|body::sku|", units: 12}
  double:
    method: POST
    route: /double
    mcp: {enabled: true, description: Doubles a number}
    actions:
      - name: Twice
        hide_metrics: true
        json_output: {twice: 42}
)";
  std::filesystem::create_directory(dir.path() / "configs");
  std::ofstream(dir.path() / "configs" / "assistant.yaml") << config;
  Process server({"server", "--config-dir", (dir.path() / "configs").string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port), "--metrics-address", "off"},
                 dir.path());
  ASSERT_TRUE(corvane::testing::wait_until_live(server, port)) << server.err();

  HttpAnswer answer =
      corvane::testing::http_request(port, "POST", "/ask", R"({"question":"how many pens?"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto data = bj::parse(answer.body).at("data").at("Agent").at("data");
  EXPECT_EQ(bj::serialize(data.at("content")), "\"pen: 12, doubled 42\"");
  EXPECT_TRUE(data.at("finished").as_bool());
  const auto& calls = data.at("tool_calls").as_array();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at("via").as_string(), "interface");
  EXPECT_EQ(bj::serialize(calls[0].at("result")),
            R"({"data":{"Count":{"data":{"sku":"pen","units":12}}}})");
  EXPECT_EQ(calls[1].at("via").as_string(), "mcp");
  EXPECT_TRUE(calls[1].at("ran").as_bool());
  EXPECT_EQ(bj::serialize(calls[1].at("result")), R"({"data":{"Twice":{"data":{"twice":42}}}})");
}

}  // namespace
}  // namespace corvane::agent
