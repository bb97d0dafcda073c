#include "realtime/mesh_endpoints.hpp"

#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/json/object.hpp>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "realtime/gossip.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh_messages.hpp"
#include "realtime/mqtt_sink.hpp"
#include "realtime/presence.hpp"
#include "realtime/shares.hpp"
#include "realtime/text_keys.hpp"

namespace corvane::realtime {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

MeshReply refusal(std::string text) { return {400, std::string(kText), std::move(text)}; }

MeshReply delivered(std::size_t count) {
  return {200, std::string(kJson), R"({"delivered":)" + std::to_string(count) + "}"};
}

// The ids of the publishes taken from peers lately, kept whole per kind of publish and owner
// (the organization as its UUID value), oldest first. Bounded by count rather than age: the
// repeats in a paused node's backlog arrive together whenever it wakes. Each owner keeps up to
// kPerOwner ids, all together up to kCapacity, and past either the owner holding the most forgets
// its oldest: one organization's publishes never push another's ids out, nor stand for them.
class RecentIds {
 public:
  static constexpr std::size_t kCapacity = 65536;
  static constexpr std::size_t kPerOwner = 8192;

  bool first(std::string_view kind, std::string_view org, std::string_view id) {
    std::string owner = std::string(kind) + "|" + organization_share_key(org);
    std::lock_guard lock(mutex_);
    auto& ids = by_owner_[owner];
    if (!ids.seen.emplace(id).second) return false;
    ids.order.emplace_back(id);
    shares_.add(owner, 1);
    if (ids.order.size() > kPerOwner) forget_oldest(owner);
    while (shares_.total() > kCapacity) {
      auto largest = shares_.largest();
      if (!largest) break;
      forget_oldest(std::string(*largest));
    }
    return true;
  }

 private:
  struct Ids {
    TextSet seen;
    std::deque<std::string> order;
  };

  void forget_oldest(const std::string& owner) {
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end() || it->second.order.empty()) return;
    auto& ids = it->second;
    if (auto found = ids.seen.find(ids.order.front()); found != ids.seen.end()) {
      ids.seen.erase(found);
    }
    ids.order.pop_front();
    shares_.remove(owner, 1);
    if (ids.order.empty()) by_owner_.erase(it);
  }

  std::mutex mutex_;
  TextMap<Ids> by_owner_;
  LargestShares shares_;
};

// Whether a peer's publish is to be published here: every one without an id (an older sender),
// and each id the first time it arrives for its kind and organization. A repeat is answered as
// delivered, so that its sender stops trying.
bool first_arrival(std::string_view kind, std::string_view org, std::string_view id) {
  static RecentIds recent;
  return id.empty() || recent.first(kind, org, id);
}

}  // namespace

boost::asio::awaitable<MeshReply> answer_mesh_request(std::string path, std::string body) {
  if (path == kMeshPublishPath) {
    auto message = read_mesh_publish(body);
    if (!message) co_return refusal(std::move(message.error()));
    if (!first_arrival("ws", message->org, message->id)) {
      co_return delivered(message->channels.size());
    }
    publish_realtime(message->org, message->channels, message->data, message->retain);
    co_return delivered(message->channels.size());
  }
  if (path == kMeshChannelsPath) {
    auto message = read_mesh_gossip(body);
    if (!message) co_return refusal(std::move(message.error()));
    record_channel_gossip(std::move(message->from), std::move(message->orgs));
    co_return MeshReply{200, std::string(kText), "ok"};
  }
  if (path == kMeshPresencePath) {
    auto message = read_mesh_presence_query(body);
    if (!message) co_return refusal(std::move(message.error()));
    auto members = local_presence_members(message->org, message->channel);
    co_return MeshReply{200, std::string(kJson), json::to_text(members_json(members))};
  }
  if (path == kMeshMqttPublishPath) {
    auto message = read_mesh_mqtt_publish(body);
    if (!message) co_return refusal(std::move(message.error()));
    auto payload = base64::decode(message->payload_b64);
    if (!payload) co_return refusal("bad payload_b64: " + payload.error());
    if (!first_arrival("mqtt", message->org, message->id)) {
      co_return delivered(message->topics.size());
    }
    auto op = publish_mqtt(message->org, message->topics, *payload, message->qos, message->retain);
    co_return delivered((co_await std::move(op)).delivered);
  }
  co_return MeshReply{404, std::string(kText), "not found"};
}

}  // namespace corvane::realtime
