#pragma once
// MQTT over WebSocket on "/mqtt": the gateway waits for the client's CONNECT (15 seconds, 8,192
// bytes), reads its protocol level, connects to the node's MQTT proxy listener for that version
// on the address the client's connection came in on (loopback when the server listens on every
// interface), writes everything received so far unchanged, and then copies binary frames to
// the TCP connection and TCP data to binary frames. The proxy does everything MQTT.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::websocket {

inline constexpr std::size_t kPreludeCap = 8192;

// What the bytes received so far say about the first packet.
struct PreludeVerdict {
  enum class Kind { NeedMore, NotConnect, TooLarge, Level };
  Kind kind = Kind::NeedMore;
  std::uint8_t level = 0;  // for Level
};
PreludeVerdict examine_connect_prelude(std::span<const std::uint8_t> prelude);

// CX_MQTT_V5_PORT (1884) for level 5, else CX_MQTT_V4_PORT (1883).
std::uint16_t backend_mqtt_port(std::uint8_t level);

// The first of "mqtt", "mqttv3.1", "mqttv5" that the client's Sec-WebSocket-Protocol offers.
std::optional<std::string> choose_mqtt_subprotocol(std::optional<std::string_view> offered);

}  // namespace corvane::websocket
