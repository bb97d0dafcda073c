#pragma once
// The WebSocket routes both HTTP servers serve: "/ws/{org_uuid}/{environment}/{interface}"
// (admission, then the realtime connection) and "/mqtt" (MQTT over WebSocket to the node's MQTT
// proxy). The managed flag chooses the configuration source and the admission rule.

#include <memory>

#include "http_server/router.hpp"

namespace corvane::runners {
struct RunServices;
}

namespace corvane::websocket {

http_server::WebSocketHandler build_ws_router(bool managed,
                                              std::shared_ptr<const runners::RunServices> services);

// "a.b.c.d:port", or "[v6]:port" for an IPv6 address.
std::string client_address_text(const http_server::SocketPeer& peer);

}  // namespace corvane::websocket
