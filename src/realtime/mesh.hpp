#pragma once
// Requests between the nodes of the mesh: plain HTTP POSTs of compact JSON with the shared token
// in "x-cx-mesh-token", on one libcurl engine (3 s total time-out, idle connections kept 90 s).
// Publishes are delivered to each peer as a detached task with up to three attempts (pauses of
// 100 and 300 ms); a peer that already has CORVANE__WS_MESH_MAX_INFLIGHT deliveries in flight, or
// half of them of the publisher's owner, loses the message at once. An attempt that timed out may still reach the peer later (a paused
// peer reads its backlog when it wakes, a healed link delivers what was retransmitted), so every
// publish carries one random id for all its attempts and peers, and a receiver publishes an id
// once. Nothing here fails towards its caller: problems are log events of
// the target corvane_realtime::mesh, and the token never appears in one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http_client/fetch.hpp"
#include "realtime/presence.hpp"

namespace corvane::realtime {

using SharedBody = std::shared_ptr<const std::string>;

// The most bytes read of a peer's presence answer; a longer answer yields nothing.
inline constexpr std::size_t kMaxPresenceAnswerBytes = std::size_t{4} << 20;

// "http://{authority}{path}".
std::string mesh_url(std::string_view authority, std::string_view path);

// One POST of the body with the token. With a `body_limit` the answer's body is read up to it (a
// longer one is a failure); with none only the head is awaited. A token that cannot be a header
// value (a control character other than tab) is a failure before sending.
boost::asio::awaitable<std::expected<http_client::FetchResponse, http_client::HttpFailure>>
mesh_post(std::string url, std::string token, SharedBody body,
          std::optional<std::size_t> body_limit);

// One message to one peer, with its retries and log events; `kind` is "ws" or "mqtt".
boost::asio::awaitable<void> deliver_to_peer(std::string url, std::string token, SharedBody body,
                                             std::string_view kind);

// Forwards a WebSocket publish to the peers that the channel gossip selects (all peers when it
// knows no peer for one of the channels). Completes once the deliveries have started. The
// deliveries count under `owner` (a share key; by default the organization the key names), which
// holds at most half of a peer's CORVANE__WS_MESH_MAX_INFLIGHT.
boost::asio::awaitable<void> forward_ws_to_mesh(std::string org, std::vector<std::string> channels,
                                                boost::json::value data, bool retain,
                                                std::string owner = {});

// Forwards an MQTT publish to every peer. Completes once the deliveries have started; `owner` as
// above.
boost::asio::awaitable<void> forward_mqtt_to_mesh(std::string org, std::vector<std::string> topics,
                                                  std::string payload, std::uint8_t qos,
                                                  bool retain, std::string owner = {});

// Asks one peer for its members of a channel (`body`: a MeshPresenceQuery). One attempt; any
// failure, status outside 200-299 or unreadable answer yields nothing, silently.
boost::asio::awaitable<std::optional<std::vector<Member>>> query_peer_presence(std::string peer,
                                                                               std::string token,
                                                                               SharedBody body);

}  // namespace corvane::realtime
