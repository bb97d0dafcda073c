// Realtime publishes of interface runs through the corvane executable: a self-hosted node's runs
// publish under one organization whatever started them (an anonymous MQTT client's message, an
// HTTP request), so one page watches both; and a publish that no hub took is not reported as
// delivered.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "process_support.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTelemetry = R"(name: telemetry
interfaces:
  readings:
    mqtt: reading
    public: true
    actions: &push
      - name: Push
        hide_metrics: true
        ws_publish:
          channels: telemetry
          data: a|body|
  readings_manual:
    method: POST
    route: /readings/manual
    actions: *push
  watch:
    ws: "on"
    actions: []
)";

TEST(RealtimeRuns, EveryTriggerOfASelfHostedNodePublishesToItsOrganization) {
  if (run_command("/usr/bin/python3 -c 'import websockets' && command -v mosquitto_pub").first !=
      0) {
    if (test_services_required()) FAIL() << "python3-websockets or mosquitto_pub is missing";
    GTEST_SKIP() << "python3-websockets or mosquitto_pub is missing";
  }
  TempDir dir;
  const auto config = dir.write("telemetry.yaml", kTelemetry);
  ExampleServer server(config, {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  const auto script = source_dir() / "tests" / "program" / "peers" / "realtime_watch.py";
  auto [status, out] = run_command("/usr/bin/python3 " + script.string() + " " +
                                   std::to_string(server.port()) + " " +
                                   std::to_string(server.mqtt_port()));
  EXPECT_EQ(status, 0) << out << server.log();
}

// `corvane cli` starts no realtime hub: its publish reaches nobody, and says so.
TEST(RealtimeRuns, APublishNoHubTookIsNotDelivered) {
  TempDir dir;
  const auto config = dir.write("telemetry.yaml", kTelemetry);
  Process run({"cli", "--config", config.string(), "--interface", "readings_manual"}, dir.path());
  run.wait();
  const auto answer = boost::json::parse(run.out());
  EXPECT_EQ(answer.at("data").at("Push").at("data"),
            boost::json::parse(R"({"published":["telemetry"],"delivered":0})"))
      << run.out();
  EXPECT_NE(run.err().find("WS pub/sub publisher not initialised; dropping publish"),
            std::string::npos)
      << run.err();
}

constexpr const char* kRelay = R"(name: relay
interfaces:
  relay:
    ws: "on"
    actions:
      - name: Push
        hide_metrics: true
        ws_publish:
          channels: news
          data: a|body|
)";

// A frame's run publishes to the organization of the route the frame came on: the page beside
// the sender on that route receives it, a page on another organization's route does not.
TEST(RealtimeRuns, AFramesRunPublishesToTheOrganizationOfItsRoute) {
  if (run_command("/usr/bin/python3 -c 'import websockets'").first != 0) {
    if (test_services_required()) FAIL() << "python3-websockets is missing";
    GTEST_SKIP() << "python3-websockets is missing";
  }
  TempDir dir;
  const auto config = dir.write("relay.yaml", kRelay);
  ExampleServer server(config);
  ASSERT_TRUE(server.live()) << server.log();
  const auto script = source_dir() / "tests" / "program" / "peers" / "frame_publish.py";
  auto [status, out] = run_command("/usr/bin/python3 " + script.string() + " " +
                                   std::to_string(server.port()));
  EXPECT_EQ(status, 0) << out << server.log();
}

// Several files declare one WebSocket interface: a frame runs the one of the first configuration
// by name, as an HTTP route and an MQTT topic pick, whatever the order the files were read in.
TEST(RealtimeRuns, AFrameRunsTheInterfaceOfTheFirstConfigurationByName) {
  if (run_command("/usr/bin/python3 -c 'import websockets'").first != 0) {
    if (test_services_required()) FAIL() << "python3-websockets is missing";
    GTEST_SKIP() << "python3-websockets is missing";
  }
  TempDir dir;
  fs::create_directories(dir.path() / "configs");
  // File names in the opposite order of the configuration names.
  for (int i = 1; i <= 6; ++i) {
    std::ofstream(dir.path() / "configs" / ("f" + std::to_string(10 - i) + ".yaml"))
        << "name: c" << i << "\ninterfaces:\n  echo:\n    ws: \"on\"\n    actions:\n"
        << "      - name: Who\n        hide_metrics: true\n        json_output: {from: c" << i
        << "}\n";
  }
  ExampleServer server(dir.path() / "configs");
  ASSERT_TRUE(server.live()) << server.log();
  const std::string script =
      "import asyncio, websockets\n"
      "async def main():\n"
      "  async with websockets.connect('ws://127.0.0.1:" + std::to_string(server.port()) +
      "/ws/00000000-0000-0000-0000-000000000000/production/echo') as ws:\n"
      "    await ws.send('{}')\n"
      "    print(await asyncio.wait_for(ws.recv(), 30))\n"
      "asyncio.run(main())\n";
  const auto file = dir.write("frame.py", script);
  auto [status, out] = run_command("/usr/bin/python3 " + file.string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("from":"c1")"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::testing
