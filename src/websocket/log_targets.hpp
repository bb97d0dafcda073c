#pragma once
// The log targets of the WebSocket gateway.

#include <string_view>

namespace corvane::websocket {

inline constexpr std::string_view kGatewayTarget = "corvane_websocket";
inline constexpr std::string_view kMqttBridgeTarget = "corvane_websocket::mqtt";

}  // namespace corvane::websocket
