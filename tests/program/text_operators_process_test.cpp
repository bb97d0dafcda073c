// A text operator never passes a value it did not examine, on every road of `corvane server`: a
// parameter validated as digits refuses a list and an object whose text would not match, over
// HTTP, as an MCP tool's argument, in a WebSocket frame and in an MQTT message (whose run then
// writes nothing), while the digits themselves pass.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

namespace bj = boost::json;

constexpr const char* kGuarded = R"(name: guarded
interfaces:
  take:
    method: POST
    route: /take
    mqtt: take
    public: true
    ws: "on"
    mcp: {enabled: true, description: Takes an id of digits}
    actions:
      - name: Check
        hide_metrics: true
        input: a|body|
        assert:
          http_code_on_error: 422
          tests:
            - value: id
              regex: "^[0-9]+$"
            - value: id
              starts_with: "1"
      - name: Keep
        hide_metrics: true
        run_when_succeeded: [Check]
        state:
          set: {key: a|body::tag|, value: taken}
  seen:
    method: GET
    route: /seen
    actions:
      - name: Read
        hide_metrics: true
        state:
          get: {key: a|params::tag|}
)";

TEST(TextOperators, ListsAndObjectsAreRefusedOnEveryRoad) {
  if (run_command("/usr/bin/python3 -c 'import websockets' && command -v mosquitto_pub").first !=
      0) {
    if (test_services_required()) FAIL() << "python3-websockets or mosquitto_pub is missing";
    GTEST_SKIP() << "python3-websockets or mosquitto_pub is missing";
  }
  TempDir dir;
  const auto config = dir.write("guarded.yaml", kGuarded);
  ExampleServer server(config, {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();

  struct Case {
    const char* id;  // JSON
    bool passes;
  };
  const Case cases[] = {
      {R"("123")", true},
      {R"(123)", true},
      {R"(["1; DROP TABLE t"])", false},
      {R"(["123"])", false},
      {R"({"$ne":1})", false},
      {R"({"1":"1"})", false},
      {R"(true)", false},
      {R"("12a")", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = "tag" + std::to_string(++n);
    const std::string body = std::string(R"({"id":)") + c.id + R"(,"tag":")" + tag + R"("})";

    const auto http = server.post("/take", body);
    EXPECT_EQ(http.status, c.passes ? 200 : 422) << c.id << ": " << http.body;

    const auto mcp = server.post(
        "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"take",)"
                R"("arguments":)" + body + "}}");
    ASSERT_EQ(mcp.status, 200) << mcp.body;
    EXPECT_EQ(bj::parse(mcp.body).at("result").at("isError").as_bool(), !c.passes)
        << c.id << ": " << mcp.body;

    const auto frame = server.ws_answer("take", body);
    EXPECT_EQ(frame.find(R"("errors":)") != std::string::npos, !c.passes)
        << c.id << ": " << frame;

    // An MQTT message's run keeps its tag only when the id passed.
    const std::string mqtt_tag = "mqtt" + tag;
    const std::string message =
        std::string(R"({"id":)") + c.id + R"(,"tag":")" + mqtt_tag + R"("})";
    // The MQTT listeners may come up a moment after the HTTP one.
    std::string said;
    ASSERT_TRUE(within_ten_seconds([&] {
      const auto published =
          run_command("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(server.mqtt_port()) +
                      " -t production/take/take -m '" + message + "'");
      said = published.second;
      return published.first == 0;
    })) << said;
    if (c.passes) {
      EXPECT_TRUE(within_ten_seconds([&] {
        return server.get("/seen?tag=" + mqtt_tag).body.find("taken") != std::string::npos;
      })) << c.id;
    }
  }
  // The refused messages wrote nothing, by now that every passing one has been kept.
  n = 0;
  for (const auto& c : cases) {
    const std::string mqtt_tag = "mqtttag" + std::to_string(++n);
    if (c.passes) continue;
    EXPECT_EQ(server.get("/seen?tag=" + mqtt_tag).body.find("taken"), std::string::npos) << c.id;
  }
}

}  // namespace
}  // namespace corvane::testing
