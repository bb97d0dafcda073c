#pragma once
// Publishing to realtime channels. A channel c of organization o is the router topic "o/c";
// `publish_realtime` hands a value to this node's subscribers (with the retained cap) and to the
// channel's history; `realtime_publish` does the same and forwards the publish to the other nodes
// of the mesh. The process-wide router and the server's publisher link live in set-once slots
// that the WebSocket system's start-up fills.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace corvane::realtime {

class Router;
class Link;

inline constexpr std::string_view kServerPublisherId = "__ws_server_publisher";

// The set-once slots. A setter answers false, and drops what it was given, when its slot holds a
// value already; the getters give null until then. Neither slot is ever emptied.
Router* pubsub_router();
bool set_pubsub_router(std::shared_ptr<Router> router);
Link* ws_publisher();
bool set_ws_publisher(std::shared_ptr<Link> link);

// Local publish: for each channel in order, the retain decision, the router publish through the
// server's publisher and the history entry. Problems are logged; nothing fails. An organization
// key that `valid_organization_key` refuses publishes nothing. Returns the number of channels the
// router took: a channel dropped (no publisher yet, as under `corvane cli`, or one the router
// refused) is not counted.
std::size_t publish_realtime(std::string_view org, const std::vector<std::string>& channels,
                             const boost::json::value& data, bool retain);

// Local publish, then the forward to the mesh peers (not awaited). Returns the local publish's
// count.
boost::asio::awaitable<std::size_t> realtime_publish(std::string org,
                                                     std::vector<std::string> channels,
                                                     boost::json::value data, bool retain);

// Whether a retained publish to the channel (or MQTT topic) keeps its retain flag under the
// organization's cap (CORVANE__RT_MAX_RETAINED), recording it when it does. The WebSocket
// channels and the MQTT topics of an organization count against one cap.
bool retain_allowed(std::string_view org, std::string_view channel);
// Forgets a retained name of the organization (when its retained message was cleared).
void release_retained_topic(std::string_view org, std::string_view channel);

}  // namespace corvane::realtime
