#pragma once
// The WebSocket system's start-up, awaited once by the HTTP servers before they serve: the
// settings, the router of the realtime channels with the server's publisher link, and the hub's
// background tasks (connection expiry, history sweep and, with a mesh, peer discovery and
// gossip). Nothing in it stops the start-up.

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace corvane::websocket {

boost::asio::awaitable<void> init_websocket_system(boost::asio::io_context& io);

}  // namespace corvane::websocket
