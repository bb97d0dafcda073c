#include "realtime/mesh_endpoints.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "realtime/gossip.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh_messages.hpp"
#include "realtime/mqtt_sink.hpp"
#include "realtime/presence.hpp"

namespace corvane::realtime {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

MeshReply refusal(std::string text) { return {400, std::string(kText), std::move(text)}; }

MeshReply delivered(std::size_t count) {
  return {200, std::string(kJson), R"({"delivered":)" + std::to_string(count) + "}"};
}

// The ids of the publishes taken from peers lately, by a 64-bit hash, oldest first. Bounded by
// count rather than age: the repeats in a paused node's backlog arrive together whenever it wakes.
class RecentIds {
 public:
  static constexpr std::size_t kCapacity = 65536;

  bool first(std::string_view id) {
    const std::uint64_t key = std::hash<std::string_view>{}(id);
    std::lock_guard lock(mutex_);
    if (!seen_.insert(key).second) return false;
    order_.push_back(key);
    if (order_.size() > kCapacity) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::uint64_t> seen_;
  std::deque<std::uint64_t> order_;
};

// Whether a peer's publish is to be published here: every one without an id (an older sender),
// and each id the first time it arrives. A repeat is answered as delivered, so that its sender
// stops trying.
bool first_arrival(std::string_view id) {
  static RecentIds recent;
  return id.empty() || recent.first(id);
}

}  // namespace

boost::asio::awaitable<MeshReply> answer_mesh_request(std::string path, std::string body) {
  if (path == kMeshPublishPath) {
    auto message = read_mesh_publish(body);
    if (!message) co_return refusal(std::move(message.error()));
    if (!first_arrival(message->id)) co_return delivered(message->channels.size());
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
    if (!first_arrival(message->id)) co_return delivered(message->topics.size());
    auto op = publish_mqtt(message->org, message->topics, *payload, message->qos, message->retain);
    co_return delivered(co_await std::move(op));
  }
  co_return MeshReply{404, std::string(kText), "not found"};
}

}  // namespace corvane::realtime
