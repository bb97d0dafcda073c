#pragma once
// The HTTP face of the MCP server: one POST carries one JSON-RPC request and gets one reply (200)
// or, for a notification, 202 with an empty body; JSON-RPC errors travel in 200 replies. GET
// gives clients that open an event stream first an idle stream that only sends keep-alive
// comments. There are no sessions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/owner.hpp"
#include "core/owner_bound.hpp"
#include "telemetry/api_counter.hpp"
#include "http_server/http_types.hpp"
#include "http_server/mcp_route.hpp"
#include "mcp/dispatch.hpp"

namespace corvane::mcp {

// The comment an idle stream sends after each interval of silence.
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

// The open event streams of the process, bounded: an unauthenticated GET would otherwise hold a
// connection and a timer for as long as its client likes.
class EventStreams {
 public:
  // At most `limit` streams open at once, at most `share` of them (all when not given) for one
  // client network (core::client_network: an IPv4 address, an IPv6 /64).
  EventStreams(std::size_t limit, std::chrono::steady_clock::duration interval,
               std::optional<std::size_t> share = std::nullopt)
      : limit_(limit), interval_(interval), places_(limit, share.value_or(limit)) {}

  // The process's streams: at most CORVANE__MCP_MAX_EVENT_STREAMS (default 1024) open at once,
  // an eighth of them (at least one) for one client network, a keep-alive every 15 seconds.
  static std::shared_ptr<EventStreams> process_wide();

  std::size_t open() const { return static_cast<std::size_t>(places_.used()); }
  std::size_t limit() const { return limit_; }
  std::chrono::steady_clock::duration interval() const { return interval_; }

  // Takes a place for one stream of the owner (the client's network: streams need no
  // credentials); false when the owner's share or all places are taken.
  bool try_open(const Owner& owner) { return places_.try_take(owner, 1); }
  void close(const Owner& owner) { places_.give_back(owner, 1); }

 private:
  std::size_t limit_;
  std::chrono::steady_clock::duration interval_;
  core::OwnerBound places_;
};

inline constexpr std::size_t kDefaultMaxEventStreams = 1024;

// The credential handed to the dispatcher: "authorization", else "corvane-jwt", each only when
// it is visible ASCII (or tab) and not blank; the value exactly as received.
std::optional<std::string> caller_credential(const http_server::HeaderList& headers);

// The GET answer: with an "accept" that names text/event-stream, 200 and an idle event stream
// (503 when the streams are all taken, or the client's network holds its share); otherwise 405
// with an empty body. `client` is the connection's peer address.
http_server::HttpResponse mcp_event_stream_response(
    const http_server::HeaderList& headers, std::string_view client,
    const std::shared_ptr<EventStreams>& streams = EventStreams::process_wide());

// 200 with the serialized reply as application/json.
http_server::HttpResponse json_rpc_reply(const JsonRpcResponse& response);
// 202 with an empty body and no content type.
http_server::HttpResponse accepted_reply();

// One POST: the body read as one request (-32700 with id null when it cannot be, -32600 for a
// batch), dispatched once.
boost::asio::awaitable<http_server::HttpResponse> handle_mcp_post(
    const McpNode& node, std::shared_ptr<telemetry::ApiCounter> counter,
    std::optional<std::string> server, const http_server::HeaderList& headers,
    std::string_view body, std::optional<http_server::IpInfo> client);

// The handler the server command installs on "/mcp" and "/mcp/{server}".
http_server::McpHandler make_mcp_handler(
    McpNode node, std::shared_ptr<EventStreams> streams = EventStreams::process_wide());

}  // namespace corvane::mcp
