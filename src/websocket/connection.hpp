#pragma once
// The life of one admitted realtime WebSocket connection: registration under its organization,
// the writer (the only one that writes to the socket: the connection's own frames and the broker
// link's messages, those a decided wildcard brought once their channel is allowed), the frame
// loop (session messages, interface frames, the size and binary rules) and the ordered close.
// Includes the wire library: only for the gateway's own sources.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "websocket/admission.hpp"
#include "websocket/guarded_socket.hpp"

namespace corvane::realtime {
struct Delivery;
struct Message;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::websocket {

using WsStream = boost::beast::websocket::stream<GuardedSocket>;

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The handshake's options (the suggested handshake time-out, no pings of the server's own, a
// subprotocol to answer with, the route's bound on a message, over which the connection is
// closed with 1009) and the answer to the upgrade request.
boost::asio::awaitable<boost::system::error_code> accept_upgrade(
    WsStream& stream, const UpgradeRequest& request, std::optional<std::string> subprotocol,
    std::uint64_t message_bound);

// The bound on a realtime connection's messages: 16 MiB, or `max_frame_bytes` when that is larger.
// A message past `max_frame_bytes` and within it is answered "frame too large" (binary ones
// "binary frames not supported") and the connection goes on; one past it closes with 1009.
inline constexpr std::uint64_t kRealtimeMessageBound = 16ull * 1024 * 1024;
std::uint64_t realtime_message_bound(std::uint64_t max_frame_bytes);

// Runs on the stream's executor (its lane, or a strand of its own) once the upgrade is admitted:
// answers the handshake first when given the upgrade request (nothing of it is kept after) and
// sets the connection up; returns once it is set up (or refused). The connection then lives on in
// completion handlers, no task of its own waiting with it, until its ordered close; `hold` (the
// listener's count of the connection, in the cap's `share` of its client address) is kept until
// then.
boost::asio::awaitable<void> run_ws_connection(std::shared_ptr<WsStream> ws,
                                               std::optional<UpgradeRequest> upgrade,
                                               HandOver handover,
                                               std::shared_ptr<const runners::RunServices> services,
                                               std::shared_ptr<void> hold, std::uint64_t share);

// The live frame of a delivery: {"cx_channel": topic without "{org}/", "data": payload as JSON,
// else its text}.
std::string live_message_frame(const realtime::Delivery& delivery, std::string_view org);
// The same frame, made once per message and shared by the connections of the organization.
std::shared_ptr<const std::string> live_frame(const std::shared_ptr<const realtime::Message>& message,
                                              std::string_view org);

}  // namespace corvane::websocket
