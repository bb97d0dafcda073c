#pragma once
// The MQTT publish sink: code that publishes MQTT messages (the `mqtt_publish` action, the mesh's
// MQTT endpoint) hands them to `publish_mqtt` without knowing whether this process runs the MQTT
// system. That system registers its sink once when it starts; until then publishes are dropped
// and count 0.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::realtime {

// What became of one publish call's topics.
struct MqttPublishOutcome {
  std::size_t delivered = 0;  // topics handed to the broker
  std::size_t dropped = 0;    // topics that were not, each with a warning
  // Why a QoS 1 or 2 topic could not be handed over (empty: every such topic was).
  std::string error;
};

class MqttPublishSink {
 public:
  virtual ~MqttPublishSink() = default;
  // Publishes the payload to each topic. A QoS 1 or 2 topic may wait up to `wait` for room
  // (zero: never waits); a QoS 0 one never waits. Called concurrently from any task.
  virtual boost::asio::awaitable<MqttPublishOutcome> publish(std::string org,
                                                             std::vector<std::string> topics,
                                                             std::string payload,
                                                             std::uint8_t qos, bool retain,
                                                             std::chrono::milliseconds wait) = 0;
};

// The first sink stays; a later one is dropped with a warning.
void register_mqtt_publish_sink(std::shared_ptr<MqttPublishSink> sink);

// What the sink did with the topics; nothing delivered (with a debug event) when no sink is
// registered, since the mesh may still carry the message to a node that has one.
boost::asio::awaitable<MqttPublishOutcome> publish_mqtt(
    std::string_view org, const std::vector<std::string>& topics, std::string_view payload,
    std::uint8_t qos, bool retain, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

}  // namespace corvane::realtime
