/*
 * Turns one publish into a router message and a history entry per channel, then hands the same
 * publish to the mesh. The value is serialized and copied once up front, and the channels share
 * the results. A per-owner table of retained names, behind its own mutex, decides whether a
 * message keeps its retain flag. The publisher slot has to be filled before messages reach
 * subscribers; until then a publish still feeds the history and the mesh.
 */
#include "realtime/hub.hpp"

#include <mutex>

#include <boost/json/value.hpp>

#include "core/json_write.hpp"
#include "core/log.hpp"
#include "realtime/history.hpp"
#include "realtime/mesh.hpp"
#include "realtime/org_bound.hpp"
#include "realtime/router.hpp"
#include "realtime/set_once.hpp"
#include "realtime/settings.hpp"
#include "realtime/shares.hpp"
#include "realtime/text_keys.hpp"
#include "realtime/topics.hpp"

namespace corvane::realtime {

namespace {

constexpr std::string_view kTarget = "corvane_realtime::pubsub";

// The process-wide router and its server link are never destroyed: the runtime's threads may
// still publish while the process exits, and the link and the router hold each other.
SetOnce<Router>& router_slot() {
  static auto& slot = *new SetOnce<Router>;
  return slot;
}

SetOnce<Link>& publisher_slot() {
  static auto& slot = *new SetOnce<Link>;
  return slot;
}

// Owner share key to the channels and topics whose retained publishes were accepted.
struct RetainedChannels {
  std::mutex mutex;
  TextMap<TextSet> by_owner;
};

RetainedChannels& retained_channels() {
  static RetainedChannels table;
  return table;
}

}  // namespace

Router* pubsub_router() { return router_slot().get(); }
bool set_pubsub_router(std::shared_ptr<Router> router) {
  return router_slot().set(std::move(router));
}
Link* ws_publisher() { return publisher_slot().get(); }
bool set_ws_publisher(std::shared_ptr<Link> link) { return publisher_slot().set(std::move(link)); }

bool retain_allowed(std::string_view owner, std::string_view channel) {
  const auto cap = retained_cap();
  auto& table = retained_channels();
  std::lock_guard lock(table.mutex);
  // Tested before the owner is admitted, so a cap of zero never leaves an empty set in the table.
  // With a cap of at least 1, a newly admitted owner gets its first name in this same call.
  if (cap == 0) return false;
  auto it = find_or_admit(table.by_owner, owner);
  if (it == table.by_owner.end()) return false;
  auto& names = it->second;
  // A name already recorded passes before the cap is compared. With a cap of 2 and a and b
  // recorded, a is accepted again while c is refused.
  if (names.find(channel) != names.end()) return true;
  if (names.size() >= cap) return false;
  names.emplace(channel);
  return true;
}

void release_retained_topic(std::string_view owner, std::string_view channel) {
  auto& table = retained_channels();
  std::lock_guard lock(table.mutex);
  auto it = table.by_owner.find(owner);
  if (it == table.by_owner.end()) return;
  if (auto name = it->second.find(channel); name != it->second.end()) it->second.erase(name);
  // Drops the owner with its last name, so that an owner without retained names takes up no entry
  // in the table.
  if (it->second.empty()) table.by_owner.erase(it);
}

std::size_t publish_realtime(std::string_view org, const std::vector<std::string>& channels,
                             const boost::json::value& data, bool retain, std::string_view owner) {
  if (channels.empty()) return 0;
  // The key becomes the part of the topic before the slash, so a key holding a separator or
  // wildcard would blur which organization the topic belongs to.
  if (!valid_organization_key(org)) {
    CORVANE_WARN(kTarget,
                 "WS publish refused: the organization key holds \"/\", \"+\", \"#\" or NUL",
                 {"org", org});
    return 0;
  }
  std::size_t taken = 0;
  // Serialized once; every channel's message and the history share the bytes and the value.
  const auto payload = std::make_shared<const std::string>(json::to_text(data));
  const auto stored = std::make_shared<const boost::json::value>(data);
  Link* publisher = ws_publisher();
  const std::string retained_under = owner.empty() ? organization_share_key(org) : std::string(owner);
  for (const auto& channel : channels) {
    bool keep = false;
    if (retain) {
      // Asked per channel, so one call can retain some channels and not others; a refusal costs
      // only the flag and the message is still sent.
      keep = retain_allowed(retained_under, channel);
      if (!keep) {
        CORVANE_WARN(kTarget, "WS retained cap reached — publishing without retain",
                     {"org", org}, {"channel", channel});
      }
    }
    std::string topic = channel_topic(org, channel);
    if (!publisher) {
      CORVANE_WARN(kTarget, "WS pub/sub publisher not initialised; dropping publish",
                   {"channel", channel});
    } else {
      // The topic is copied into the message because the history append below still needs it.
      auto sent = publisher->publish(Message{topic, payload, 0, keep, nullptr});
      if (!sent) {
        CORVANE_WARN(kTarget, "WS pub/sub publish failed: " + sent.error(), {"channel", channel});
      } else {
        ++taken;
      }
    }
    // Reached whether or not the router took the message. If one of three channels is refused, the
    // result is 2, yet all three values are offered to the history.
    append_history(topic, stored, payload->size());
  }
  return taken;
}

boost::asio::awaitable<std::size_t> realtime_publish(std::string org,
                                                     std::vector<std::string> channels,
                                                     boost::json::value data, bool retain,
                                                     std::string owner) {
  // Runs before the forward because it only borrows the arguments, which are moved away below.
  const std::size_t count = publish_realtime(org, channels, data, retain, owner);
  // Repeats the key check because a count of 0 is ambiguous: it also results from a missing
  // publisher, and in that case the publish is still forwarded.
  if (valid_organization_key(org)) {
    auto forward = forward_ws_to_mesh(std::move(org), std::move(channels), std::move(data), retain,
                                      std::move(owner));
    co_await std::move(forward);
  }
  co_return count;
}

}  // namespace corvane::realtime
