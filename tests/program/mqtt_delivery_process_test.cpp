// A sensor floods the example's MQTT interface with readings at QoS 1, faster than its
// connection's publish rate and than the node's own publisher drains: every reading the server
// acknowledged ran the interface, and every run's QoS 1 republish reached the reader.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "example_server.hpp"
#include "log_events.hpp"
#include "process_support.hpp"
#include "support/service_env.hpp"

namespace corvane::testing {
namespace {

constexpr int kReadings = 2000;

TEST(MqttDelivery, EveryAcknowledgedReadingRunsAndEveryQosOneRepublishArrives) {
  if (run_command("/usr/bin/python3 -c 'import paho.mqtt.client'").first != 0) {
    if (test_services_required()) FAIL() << "paho-mqtt is missing for /usr/bin/python3";
    GTEST_SKIP() << "paho-mqtt is missing for /usr/bin/python3";
  }
  ExampleServer server(example("sensors.yaml"), {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}});
  ASSERT_TRUE(server.live()) << server.log();
  const auto script = source_dir() / "tests" / "program" / "peers" / "reading_flood.py";
  auto [status, out] =
      run_command("timeout 300 /usr/bin/python3 " + script.string() + " " +
                  std::to_string(server.mqtt_port()) + " 4 " + std::to_string(kReadings));
  ASSERT_EQ(status, 0) << out;
  const auto told = boost::json::parse(out).as_object();
  EXPECT_EQ(told.at("acked").to_number<int>(), kReadings) << out;
  EXPECT_EQ(told.at("republished").to_number<int>(), kReadings) << out;
  EXPECT_EQ(told.at("missing").to_number<int>(), 0) << out;

  const std::string log = server.log();
  int runs = 0;
  for (const auto& event : events_named(log, "Completed PUBLISH workflow execution")) {
    if (event.at("fields").at("client_id") == "flood-sensor") ++runs;
  }
  EXPECT_EQ(runs, kReadings) << "each acknowledged reading ran the interface once";
  EXPECT_TRUE(events_named(log, "MQTT publish over rate/topic cap — delivered to subscribers, "
                                "pipeline + mesh skipped")
                  .empty());
  EXPECT_TRUE(events_named(log, "mqtt publish: try_publish failed (dropped)").empty());
}

}  // namespace
}  // namespace corvane::testing
