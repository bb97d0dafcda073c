/*
 * Sends this node's publishes and presence questions to its peers. forward_ws_to_mesh and
 * forward_mqtt_to_mesh serialize a message once and start one detached coroutine per target, all
 * sharing that body. Each coroutine holds a DeliverySlot while deliver_to_peer makes its attempts
 * through mesh_post. The slots are counted in one process-wide table under a mutex, and a delivery
 * over its limits is dropped there, before any request. query_peer_presence goes through mesh_post
 * too, but takes no slot, tries once and awaits the answer's body.
 */
#include "realtime/mesh.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/uuid.hpp"
#include "realtime/discovery.hpp"
#include "realtime/gossip.hpp"
#include "realtime/mesh_messages.hpp"
#include "realtime/settings.hpp"
#include "realtime/shares.hpp"
#include "realtime/text_keys.hpp"

namespace corvane::realtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_realtime::mesh";
constexpr auto kMeshTimeout = std::chrono::seconds(3);
constexpr auto kIdleConnectionKeep = std::chrono::seconds(90);
constexpr std::string_view kFailedAfterRetries = "mesh cross-node delivery failed after retries";

bool header_value_safe(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below 0x20; the cast keeps them allowed.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Deliveries in flight per peer authority, and per peer and owner (the publisher's share key):
// one owner holds at most half of a peer's deliveries, so that its flood towards a slow peer
// leaves room for everybody else's. Entries leave with their last delivery.
struct InFlight {
  // Guards both maps together, so that the limit check and the two increments in take are one
  // step.
  std::mutex mutex;
  TextMap<std::uint64_t> by_peer;
  TextMap<std::uint64_t> by_peer_owner;  // "{peer}|{owner}"
};

InFlight& in_flight() {
  static InFlight table;
  return table;
}

// The caller holds the mutex. A count of 2 becomes 1 and stays; a count of 1 becomes 0 and its
// entry is erased, so the maps hold only keys with deliveries in flight. An unknown key is
// ignored, so no count wraps below zero.
void lower(TextMap<std::uint64_t>& counts, std::string_view key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

// Owns one count in each map for as long as peer_ has a value. It can be moved but not copied, so
// each count is given back once.
class DeliverySlot {
 public:
  DeliverySlot(std::string peer, std::string peer_owner)
      : peer_(std::move(peer)), peer_owner_(std::move(peer_owner)) {}
  DeliverySlot(DeliverySlot&& other) noexcept
      : peer_(std::move(other.peer_)), peer_owner_(std::move(other.peer_owner_)) {
    // Moving from an optional leaves it engaged, so the emptied slot has to be marked by hand.
    other.peer_.reset();
  }
  DeliverySlot& operator=(DeliverySlot&&) = delete;
  ~DeliverySlot() {
    // take returns its slot through a temporary that dies while the mutex is still locked. The
    // emptied temporary must leave here, before the lock below, or the thread would wait for
    // itself.
    if (!peer_) return;
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    lower(table.by_peer, *peer_);
    lower(table.by_peer_owner, peer_owner_);
  }

  static std::optional<DeliverySlot> take(std::string_view peer, std::string_view owner) {
    const auto bound = mesh_deliveries_per_peer();
    // A bound of 9 gives a share of 4. A bound of 1 would give 0 and shut out every owner, hence
    // the minimum of 1. A bound of 0 still refuses everything, through held >= bound.
    const auto share = std::max<std::uint64_t>(bound / 2, 1);
    std::string peer_owner = std::string(peer) + "|" + std::string(owner);
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    auto it = table.by_peer.find(peer);
    const std::uint64_t held = it == table.by_peer.end() ? 0 : it->second;
    auto mine = table.by_peer_owner.find(peer_owner);
    const std::uint64_t own = mine == table.by_peer_owner.end() ? 0 : mine->second;
    if (held >= bound || own >= share) return std::nullopt;
    // Entries are created only after both limits have passed: a refused delivery has no slot to
    // lower its counts, so an entry made for it could stay behind at zero.
    if (it == table.by_peer.end()) it = table.by_peer.emplace(std::string(peer), 0).first;
    ++it->second;
    if (mine == table.by_peer_owner.end()) mine = table.by_peer_owner.emplace(peer_owner, 0).first;
    ++mine->second;
    return DeliverySlot(std::string(peer), std::move(peer_owner));
  }

 private:
  std::optional<std::string> peer_;
  std::string peer_owner_;
};

// Holds the peer's slot until the delivery ends.
asio::awaitable<void> deliver_holding([[maybe_unused]] DeliverySlot slot, std::string url, std::string token,
                                      SharedBody body, std::string_view kind) {
  // Awaited, not spawned, so that this coroutine's frame, and the slot in it, lasts through all
  // attempts and pauses. Destroying the frame gives the slot back, also after an exception.
  auto op = deliver_to_peer(std::move(url), std::move(token), std::move(body), kind);
  co_await std::move(op);
}

// The coroutine outlives this call and keeps `kind` as a view, so `kind` must have static storage,
// as the literals "ws" and "mqtt" do. `peer` and `path` are only needed until the URL is built.
void start_delivery(const asio::any_io_executor& executor, std::string_view peer,
                    std::string_view path, const std::string& token, const SharedBody& body,
                    std::string_view kind, std::string_view owner) {
  std::string url = mesh_url(peer, path);
  auto slot = DeliverySlot::take(peer, owner);
  // There is no queue and no waiting. The warning has the same text as the one after the last
  // failed attempt, so a log search for it finds messages lost either way.
  if (!slot) {
    CORVANE_WARN(kTarget, kFailedAfterRetries, {"url", url}, {"kind", kind});
    return;
  }
  asio::co_spawn(executor, deliver_holding(std::move(*slot), std::move(url), token, body, kind),
                 asio::detached);
}

}  // namespace

std::string mesh_url(std::string_view authority, std::string_view path) {
  std::string url = "http://";
  url.append(authority).append(path);
  return url;
}

asio::awaitable<std::expected<http_client::FetchResponse, http_client::HttpFailure>> mesh_post(
    std::string url, std::string token, SharedBody body, std::optional<std::size_t> body_limit) {
  // A line break in the value would end the header line early and turn the rest into further
  // header text.
  if (!header_value_safe(token)) {
    co_return std::unexpected(
        http_client::other_failure("the mesh token cannot be sent as a header value"));
  }
  http_client::FetchRequest request;
  request.reach = core::Reach::Node;  // the node's own call
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{std::string(kMeshTokenHeader), std::move(token)},
                     {"content-type", "application/json"}};
  request.body = *body;
  request.timeout = kMeshTimeout;
  request.max_idle_connection = kIdleConnectionKeep;
  // A limit of 0 differs from none: it still asks for the body, with a maximum of 0 bytes.
  request.read_body = body_limit.has_value();
  request.max_body = body_limit.value_or(0);
  auto op = http_client::fetch(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<void> deliver_to_peer(std::string url, std::string token, SharedBody body,
                                      std::string_view kind) {
  // With 3 s per attempt and pauses of 100 and 300 ms, an unresponsive peer keeps its slot for
  // about 9.4 s.
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    auto op = mesh_post(url, token, body, std::nullopt);
    auto answer = co_await std::move(op);
    // Any other outcome is tried again alike, a 400 as well as a time-out.
    if (answer && answer->status >= 200 && answer->status <= 299) co_return;
    if (answer) {
      CORVANE_DEBUG(kTarget, "mesh peer non-2xx", {"url", url}, {"kind", kind},
                    {"status", answer->status}, {"attempt", attempt});
    } else {
      CORVANE_DEBUG(kTarget, "mesh peer POST failed", {"url", url}, {"kind", kind},
                    {"error", answer.error().message}, {"attempt", attempt});
    }
    // Leaves before the pause, so that the final warning and the release of the slot are not
    // delayed.
    if (attempt == 2) break;
    auto pause = core::sleep_for(std::chrono::milliseconds(attempt == 0 ? 100 : 300));
    co_await std::move(pause);
  }
  CORVANE_WARN(kTarget, kFailedAfterRetries, {"url", url}, {"kind", kind});
}

asio::awaitable<void> forward_ws_to_mesh(std::string org, std::vector<std::string> channels,
                                         boost::json::value data, bool retain, std::string owner) {
  // Has to come before org is moved into the message below.
  if (owner.empty()) owner = organization_share_key(org);
  const auto token = ws_mesh_token();
  if (!token) co_return;
  const auto peers = mesh_peers();
  if (peers->empty()) co_return;
  // Reads org and channels, so it must also run before the message takes them.
  const auto targets = publish_targets(org, channels, *peers);
  if (targets.empty()) co_return;
  const auto body = std::make_shared<const std::string>(
      write_mesh_publish(MeshPublish{std::move(org), std::move(channels), std::move(data), retain,
                                     to_string(new_uuid_v4())}));
  auto executor = co_await asio::this_coro::executor;
  for (const auto& target : targets)
    start_delivery(executor, target, kMeshPublishPath, *token, body, "ws", owner);
}

asio::awaitable<void> forward_mqtt_to_mesh(std::string org, std::vector<std::string> topics,
                                           std::string payload, std::uint8_t qos, bool retain,
                                           std::string owner) {
  if (owner.empty()) owner = organization_share_key(org);
  const auto token = ws_mesh_token();
  if (!token) co_return;
  const auto peers = mesh_peers();
  if (peers->empty()) co_return;
  // JSON strings cannot carry arbitrary bytes, so the payload travels as Base64, which makes 4
  // characters of every 3 bytes.
  const auto body = std::make_shared<const std::string>(write_mesh_mqtt_publish(
      MeshMqttPublish{std::move(org), std::move(topics), base64::encode(payload), qos, retain,
                      to_string(new_uuid_v4())}));
  auto executor = co_await asio::this_coro::executor;
  for (const auto& peer : *peers)
    start_delivery(executor, peer, kMeshMqttPublishPath, *token, body, "mqtt", owner);
}

asio::awaitable<std::optional<std::vector<Member>>> query_peer_presence(std::string peer,
                                                                        std::string token,
                                                                        SharedBody body) {
  auto op = mesh_post(mesh_url(peer, kMeshPresencePath), std::move(token), std::move(body),
                      kMaxPresenceAnswerBytes);
  auto answer = co_await std::move(op);
  // No value means that the peer gave no usable answer; a peer without members yields an empty
  // list instead.
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto members = read_presence_answer(answer->body);
  if (!members) co_return std::nullopt;
  co_return std::move(*members);
}

}  // namespace corvane::realtime
