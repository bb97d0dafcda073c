/*
 * Counts this node's subscriptions per organization and channel, and periodically sends the
 * resulting channel names to the mesh peers. Announcements of other nodes go into a second table,
 * which `publish_targets` reads to narrow a publish to the nodes that asked for it. Both tables
 * are process-wide, each behind its own mutex, and no function here holds the two together. A
 * gossip cycle works on a copied snapshot, so no lock is held while it sends.
 */
#include "realtime/gossip.hpp"

#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/timeout.hpp"
#include "realtime/discovery.hpp"
#include "realtime/mesh.hpp"
#include "realtime/mesh_messages.hpp"
#include "realtime/settings.hpp"
#include "realtime/text_keys.hpp"

namespace corvane::realtime {

namespace asio = boost::asio;

namespace {

// Organization key -> channel -> number of subscriptions on this node.
struct ChannelRegistry {
  std::shared_mutex mutex;
  // Holds no zero count and no organization without channels between calls; `unregister_channel`
  // removes both, so a snapshot lists only channels in use.
  TextMap<TextMap<std::size_t>> by_org;
};

ChannelRegistry& channel_registry() {
  static ChannelRegistry table;
  return table;
}

// Sender ("from") -> organization key -> announced channels.
struct GossipTable {
  std::shared_mutex mutex;
  std::map<std::string, std::map<std::string, std::set<std::string>>> by_sender;
};

GossipTable& channel_gossip_table() {
  static GossipTable table;
  return table;
}

// Takes its arguments by value because it runs detached and can outlive the cycle that spawned it;
// the body is one buffer shared by the sends to all peers.
asio::awaitable<void> send_gossip(std::string url, std::string token, SharedBody body) {
  auto op = mesh_post(std::move(url), std::move(token), std::move(body), std::nullopt);
  co_await std::move(op);
}

}  // namespace

void register_channel(std::string_view org, std::string_view channel) {
  auto& registry = channel_registry();
  std::unique_lock lock(registry.mutex);
  auto org_it = registry.by_org.find(org);
  if (org_it == registry.by_org.end()) org_it = registry.by_org.try_emplace(std::string(org)).first;
  auto it = org_it->second.find(channel);
  if (it == org_it->second.end()) it = org_it->second.emplace(std::string(channel), 0).first;
  // Two subscriptions to one channel make 2, so the first unregister leaves 1 and the channel
  // stays announced.
  ++it->second;
}

void unregister_channel(std::string_view org, std::string_view channel) {
  auto& registry = channel_registry();
  std::unique_lock lock(registry.mutex);
  auto org_it = registry.by_org.find(org);
  // An unknown organization or channel is ignored, which keeps the unsigned count from wrapping
  // below zero.
  if (org_it == registry.by_org.end()) return;
  auto it = org_it->second.find(channel);
  if (it == org_it->second.end()) return;
  if (--it->second == 0) org_it->second.erase(it);
  if (org_it->second.empty()) registry.by_org.erase(org_it);
}

std::map<std::string, std::vector<std::string>> channel_snapshot() {
  std::map<std::string, std::vector<std::string>> snapshot;
  auto& registry = channel_registry();
  std::shared_lock lock(registry.mutex);
  for (const auto& [org, channels] : registry.by_org) {
    auto& names = snapshot[org];
    names.reserve(channels.size());
    for (const auto& [channel, count] : channels) names.push_back(channel);
  }
  return snapshot;
}

void record_channel_gossip(std::string from, std::map<std::string, std::set<std::string>> orgs) {
  auto& table = channel_gossip_table();
  std::unique_lock lock(table.mutex);
  // Replaces the sender's whole map instead of merging, so a channel missing from the new
  // announcement no longer counts for that sender.
  table.by_sender.insert_or_assign(std::move(from), std::move(orgs));
}

std::vector<std::string> publish_targets(std::string_view org,
                                         const std::vector<std::string>& channels,
                                         const std::vector<std::string>& peers) {
  if (channels.empty()) return {};
  std::set<std::string> chosen;
  const std::string key(org);
  {
    auto& table = channel_gossip_table();
    std::shared_lock lock(table.mutex);
    if (table.by_sender.empty()) return peers;
    for (const auto& channel : channels) {
      bool found = false;
      for (const auto& [sender, orgs] : table.by_sender) {
        auto it = orgs.find(key);
        if (it != orgs.end() && it->second.contains(channel)) {
          chosen.insert(sender);
          found = true;
        }
      }
      // One unannounced channel is enough to fall back to everyone. With A announcing x and B
      // announcing y, a publish to x and y goes to A and B, while one to x and z goes to all of
      // `peers`.
      if (!found) return peers;
    }
  }
  return {chosen.begin(), chosen.end()};
}

asio::awaitable<void> gossip_channels_once() {
  const auto token = ws_mesh_token();
  if (!token) co_return;
  const auto self = mesh_self();
  if (!self) co_return;
  const auto peers = mesh_peers();
  if (peers->empty()) co_return;
  MeshGossip gossip;
  gossip.from = *self;
  // Without subscriptions the announcement still goes out, with no organizations in it, so that it
  // can replace an earlier one that listed some.
  for (auto& [org, channels] : channel_snapshot())
    gossip.orgs[org] = std::set<std::string>(channels.begin(), channels.end());
  const auto body = std::make_shared<const std::string>(write_mesh_gossip(gossip));
  auto executor = co_await asio::this_coro::executor;
  for (const auto& peer : *peers) {
    asio::co_spawn(executor, send_gossip(mesh_url(peer, kMeshChannelsPath), *token, body),
                   asio::detached);
  }
}

asio::awaitable<void> run_mesh_gossip() {
  for (;;) {
    // The first announcement precedes the first pause, and the interval is read again each round.
    auto cycle = gossip_channels_once();
    co_await std::move(cycle);
    auto pause = core::sleep_for(mesh_gossip_interval());
    co_await std::move(pause);
  }
}

void spawn_mesh_gossip(asio::io_context& context) {
  asio::co_spawn(context, run_mesh_gossip(), asio::detached);
}

}  // namespace corvane::realtime
