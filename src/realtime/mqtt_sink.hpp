#pragma once
// The MQTT publish sink: code that publishes MQTT messages (the `mqtt_publish` action, the mesh's
// MQTT endpoint) hands them to `publish_mqtt` without knowing whether this process runs the MQTT
// system. That system registers its sink once when it starts; until then publishes are dropped
// and count 0.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::realtime {

class MqttPublishSink {
 public:
  virtual ~MqttPublishSink() = default;
  // Publishes the payload to each topic; completes with the number of topics accepted. Called
  // concurrently from any task.
  virtual boost::asio::awaitable<std::size_t> publish(std::string org,
                                                      std::vector<std::string> topics,
                                                      std::string payload, std::uint8_t qos,
                                                      bool retain) = 0;
};

// The first sink stays; a later one is dropped with a warning.
void register_mqtt_publish_sink(std::shared_ptr<MqttPublishSink> sink);

// The count of topics the sink accepted; 0 (with a debug event) when no sink is registered.
boost::asio::awaitable<std::size_t> publish_mqtt(std::string_view org,
                                                 const std::vector<std::string>& topics,
                                                 std::string_view payload, std::uint8_t qos,
                                                 bool retain);

}  // namespace corvane::realtime
