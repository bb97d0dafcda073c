#pragma once
// The engine's own MQTT client: publishes into the backend broker (3.1.1 over loopback TCP,
// client identifier and user name "__cx_internal_publisher", the internal password), for the
// `mqtt_publish` action and the mesh (through the realtime module's MQTT sink) and for the
// retained-message replay. A request goes on a bounded queue of 256; a QoS 1 or 2 one whose caller
// gives it time waits there for room, any other is dropped with a warning when the queue is full.
// The client reconnects every second while the broker is away.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "realtime/mqtt_sink.hpp"

namespace corvane::mqtt {

inline constexpr std::string_view kInternalPublisherId = "__cx_internal_publisher";
inline constexpr std::size_t kPublisherQueue = 256;
inline constexpr std::size_t kPublisherMaxPacket = 10'240;

// Starts the client towards 127.0.0.1 at the 3.1.1 backend port of the proxy settings; a
// second start logs a warning and changes nothing.
boost::asio::awaitable<void> start_internal_publisher();
// The same towards a given port (tests).
void start_internal_publisher_on(boost::asio::any_io_executor executor, std::uint16_t port);

// Queues one request per topic (namespaced under the organization when namespacing is on and
// the topic does not begin with "$"); returns how many were queued. Never waits.
std::size_t publish_internal(std::string_view organization, const std::vector<std::string>& topics,
                             std::string_view payload, std::uint8_t qos, bool retain);

// The same, a QoS 1 or 2 request waiting up to `wait` for room on a full queue; says what was
// queued, what was dropped and why a QoS 1 or 2 topic was not queued.
boost::asio::awaitable<realtime::MqttPublishOutcome> publish_internal_within(
    std::string organization, std::vector<std::string> topics, std::string payload,
    std::uint8_t qos, bool retain, std::chrono::milliseconds wait);

// The sink registered with the realtime module: publish_internal_within.
std::shared_ptr<realtime::MqttPublishSink> make_internal_publisher_sink();

}  // namespace corvane::mqtt
