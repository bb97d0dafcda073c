// The node's own MQTT publisher while its queue is full: the broker it publishes to is not up yet,
// so nothing leaves the queue. A QoS 0 publish is dropped and says so, a QoS 1 one waits for room
// and fails when none comes in time, and gets in once the broker is up and the queue moves.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/types/integration_config.hpp"
#include "core/run_mode.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/internal_publisher.hpp"
#include "realtime/mqtt_sink.hpp"
#include "records/interface_result.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"
#include "support/log_lines.hpp"
#include "support/port_holder.hpp"
#include "support/test_runtime.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::LogLines;
using realtime::MqttPublishOutcome;

MqttPublishOutcome publish(std::vector<std::string> topics, std::uint8_t qos,
                           std::chrono::milliseconds wait) {
  return corvane::testing::run_on_test_runtime(
      publish_internal_within("org", std::move(topics), "reading", qos, false, wait));
}

// An interface of one `mqtt_publish` action at each QoS, the QoS 1 one with a short time limit.
constexpr const char* kTell = R"(name: tell
interfaces:
  sure:
    actions:
      - name: Tell
        timeout: 300ms
        mqtt_publish:
          topics: told/sure
          qos: 1
  quiet:
    actions:
      - name: Tell
        mqtt_publish:
          topics: told/quiet
)";

// The run's result as the log shows it.
std::string run_result(const std::shared_ptr<const config::IntegrationConfig>& config,
                       const std::string& interface) {
  runners::RunRequest request;
  request.config = config;
  request.interface_name = interface;
  auto result = corvane::testing::run_on_test_runtime(
      runners::run_interface(std::move(request), runners::default_run_services(RunMode::Cli)));
  return records::write_interface_result_json(result);
}

TEST(InternalPublisherQueue, FullQueueDropsQosZeroAndHoldsQosOneUntilRoomOrItsTime) {
  auto executor = corvane::testing::test_runtime().io_context().get_executor();
  std::optional<corvane::testing::PortHolder> held(std::in_place);
  const auto port = static_cast<std::uint16_t>(held->port());
  start_internal_publisher_on(executor, port);
  std::vector<std::string> fill;
  for (std::size_t i = 0; i < kPublisherQueue; ++i) fill.push_back("fill/" + std::to_string(i));
  ASSERT_EQ(publish_internal("org", fill, "x", 0, false), kPublisherQueue);
  LogLines::get().clear();

  // QoS 0 never waits: the result counts what was dropped; one warning line stands for all three.
  const auto dropped = publish({"a", "b", "c"}, 0, 5s);
  EXPECT_EQ(dropped.delivered, 0u);
  EXPECT_EQ(dropped.dropped, 3u);
  EXPECT_EQ(dropped.error, "");
  EXPECT_EQ(LogLines::get().events("mqtt publish: try_publish failed (dropped)").size(), 1u);

  struct Case {
    std::vector<std::string> topics;
    std::string error;
  };
  const Case refused[] = {
      {{"late"},
       "the node's MQTT publisher stayed busy (its queue of 256 requests full) for 200ms"},
      {{"a/+", "b/#"}, "the topic \"a/+\" holds a wildcard"},
  };
  for (const auto& c : refused) {
    const auto out = publish(c.topics, 1, 200ms);
    EXPECT_EQ(out.delivered, 0u) << c.error;
    EXPECT_EQ(out.dropped, c.topics.size()) << c.error;
    EXPECT_EQ(out.error, c.error);
  }

  // Through a run: the QoS 1 action fails naming the busy publisher, the QoS 0 one says it dropped.
  realtime::register_mqtt_publish_sink(make_internal_publisher_sink());
  auto config = config::read_integration_config_yaml(kTell);
  ASSERT_TRUE(config) << config.error();
  auto shared = std::make_shared<const config::IntegrationConfig>(std::move(*config));
  const auto sure = run_result(shared, "sure");
  EXPECT_NE(sure.find("mqtt_publish: 1 of 1 topics not published: the node's MQTT publisher "
                      "stayed busy (its queue of 256 requests full) for 270ms"),
            std::string::npos)
      << sure;
  const auto quiet = run_result(shared, "quiet");
  EXPECT_NE(quiet.find(R"("delivered":0,"dropped":1,"qos":0)"), std::string::npos) << quiet;

  // A QoS 1 publish with time to spare waits; once the broker is up the queue moves and it gets in.
  auto waiting = boost::asio::co_spawn(
      executor, publish_internal_within("org", {"waited"}, "reading", 1, false, 60s),
      boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "no room while no broker";
  held.reset();
  BrokerSettings settings;
  settings.v4_port = port;
  settings.v5_port = 0;
  auto broker = Broker::start(executor, settings);
  ASSERT_TRUE(broker) << broker.error();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  const auto out = waiting.get();
  EXPECT_EQ(out.delivered, 1u);
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_EQ(out.error, "");
}

}  // namespace
}  // namespace corvane::mqtt
