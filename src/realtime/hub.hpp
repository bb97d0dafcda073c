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
// key that `valid_organization_key` refuses publishes nothing. The retained names count under
// `owner` (a share key: realtime::connection_owner), by default the organization the key names.
// Returns the number of channels the router took: a channel dropped (no publisher yet, as under
// `corvane cli`, or one the router refused) is not counted.
std::size_t publish_realtime(std::string_view org, const std::vector<std::string>& channels,
                             const boost::json::value& data, bool retain,
                             std::string_view owner = {});

// Local publish, then the forward to the mesh peers (not awaited). Returns the local publish's
// count.
boost::asio::awaitable<std::size_t> realtime_publish(std::string org,
                                                     std::vector<std::string> channels,
                                                     boost::json::value data, bool retain,
                                                     std::string owner = {});

// Whether a retained publish to the channel (or MQTT topic) keeps its retain flag under its
// owner's cap (CORVANE__RT_MAX_RETAINED), recording it when it does. The owner is a share key:
// an organization's UUID value (its WebSocket channels and MQTT topics count against one cap), or
// the address of a client without credentials, which never counts under the organization.
bool retain_allowed(std::string_view owner, std::string_view channel);
// Forgets a retained name of the owner (when its retained message was cleared).
void release_retained_topic(std::string_view owner, std::string_view channel);

}  // namespace corvane::realtime
