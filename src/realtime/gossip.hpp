#pragma once
// Channel gossip: every node announces to its peers, at an interval, the channels it has
// subscribers to per organization, and keeps the latest announcement of each sender, so that a
// WebSocket publish goes only to the nodes that serve one of its channels.
//
// The channel registry is this node's side: the WebSocket session registers a channel of an
// organization when a connection subscribes to it and unregisters it when that subscription ends
// (unsubscribe or close); a channel leaves the registry with its last subscriber.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace corvane::realtime {

void register_channel(std::string_view org, std::string_view channel);
void unregister_channel(std::string_view org, std::string_view channel);
// Organization key -> its registered channels.
std::map<std::string, std::vector<std::string>> channel_snapshot();

// Stores a sender's announcement in place of its previous one (an empty one too).
void record_channel_gossip(std::string from, std::map<std::string, std::set<std::string>> orgs);

// The peers a publish of these channels of the organization goes to: with an empty gossip table,
// or when some channel was announced by no peer, every peer of `peers`; otherwise each peer that
// announced one of the channels, once.
std::vector<std::string> publish_targets(std::string_view org,
                                         const std::vector<std::string>& channels,
                                         const std::vector<std::string>& peers);

// One cycle: the announcement sent once to every peer (not awaited, no retry, outcome ignored),
// when a mesh token, CORVANE__WS_MESH_SELF and peers are there.
boost::asio::awaitable<void> gossip_channels_once();
// Forever: a cycle, then the pause of CORVANE__WS_MESH_GOSSIP_SECS.
boost::asio::awaitable<void> run_mesh_gossip();
void spawn_mesh_gossip(boost::asio::io_context& context);

}  // namespace corvane::realtime
