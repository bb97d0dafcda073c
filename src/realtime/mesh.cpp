#include "realtime/mesh.hpp"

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
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Deliveries in flight per peer authority. An entry leaves with its last delivery.
struct InFlight {
  std::mutex mutex;
  TextMap<std::uint64_t> by_peer;
};

InFlight& in_flight() {
  static InFlight table;
  return table;
}

class DeliverySlot {
 public:
  explicit DeliverySlot(std::string peer) : peer_(std::move(peer)) {}
  DeliverySlot(DeliverySlot&& other) noexcept : peer_(std::move(other.peer_)) {
    other.peer_.reset();
  }
  DeliverySlot& operator=(DeliverySlot&&) = delete;
  ~DeliverySlot() {
    if (!peer_) return;
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    if (auto it = table.by_peer.find(*peer_); it != table.by_peer.end() && --it->second == 0)
      table.by_peer.erase(it);
  }

  static std::optional<DeliverySlot> take(std::string_view peer) {
    const auto bound = mesh_deliveries_per_peer();
    auto& table = in_flight();
    std::lock_guard lock(table.mutex);
    auto it = table.by_peer.find(peer);
    const std::uint64_t held = it == table.by_peer.end() ? 0 : it->second;
    if (held >= bound) return std::nullopt;
    if (it == table.by_peer.end()) it = table.by_peer.emplace(std::string(peer), 0).first;
    ++it->second;
    return DeliverySlot(std::string(peer));
  }

 private:
  std::optional<std::string> peer_;
};

// Holds the peer's slot until the delivery ends.
asio::awaitable<void> deliver_holding([[maybe_unused]] DeliverySlot slot, std::string url, std::string token,
                                      SharedBody body, std::string_view kind) {
  auto op = deliver_to_peer(std::move(url), std::move(token), std::move(body), kind);
  co_await std::move(op);
}

void start_delivery(const asio::any_io_executor& executor, std::string_view peer,
                    std::string_view path, const std::string& token, const SharedBody& body,
                    std::string_view kind) {
  std::string url = mesh_url(peer, path);
  auto slot = DeliverySlot::take(peer);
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
  if (!header_value_safe(token)) {
    co_return std::unexpected(
        http_client::other_failure("the mesh token cannot be sent as a header value"));
  }
  http_client::FetchRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{std::string(kMeshTokenHeader), std::move(token)},
                     {"content-type", "application/json"}};
  request.body = *body;
  request.timeout = kMeshTimeout;
  request.max_idle_connection = kIdleConnectionKeep;
  request.read_body = body_limit.has_value();
  request.max_body = body_limit.value_or(0);
  auto op = http_client::fetch(std::move(request));
  co_return co_await std::move(op);
}

asio::awaitable<void> deliver_to_peer(std::string url, std::string token, SharedBody body,
                                      std::string_view kind) {
  for (std::uint32_t attempt = 0; attempt < 3; ++attempt) {
    auto op = mesh_post(url, token, body, std::nullopt);
    auto answer = co_await std::move(op);
    if (answer && answer->status >= 200 && answer->status <= 299) co_return;
    if (answer) {
      CORVANE_DEBUG(kTarget, "mesh peer non-2xx", {"url", url}, {"kind", kind},
                    {"status", answer->status}, {"attempt", attempt});
    } else {
      CORVANE_DEBUG(kTarget, "mesh peer POST failed", {"url", url}, {"kind", kind},
                    {"error", answer.error().message}, {"attempt", attempt});
    }
    if (attempt == 2) break;
    auto pause = core::sleep_for(std::chrono::milliseconds(attempt == 0 ? 100 : 300));
    co_await std::move(pause);
  }
  CORVANE_WARN(kTarget, kFailedAfterRetries, {"url", url}, {"kind", kind});
}

asio::awaitable<void> forward_ws_to_mesh(std::string org, std::vector<std::string> channels,
                                         boost::json::value data, bool retain) {
  const auto token = ws_mesh_token();
  if (!token) co_return;
  const auto peers = mesh_peers();
  if (peers->empty()) co_return;
  const auto targets = publish_targets(org, channels, *peers);
  if (targets.empty()) co_return;
  const auto body = std::make_shared<const std::string>(
      write_mesh_publish(MeshPublish{std::move(org), std::move(channels), std::move(data), retain,
                                     to_string(new_uuid_v4())}));
  auto executor = co_await asio::this_coro::executor;
  for (const auto& target : targets)
    start_delivery(executor, target, kMeshPublishPath, *token, body, "ws");
}

asio::awaitable<void> forward_mqtt_to_mesh(std::string org, std::vector<std::string> topics,
                                           std::string payload, std::uint8_t qos, bool retain) {
  const auto token = ws_mesh_token();
  if (!token) co_return;
  const auto peers = mesh_peers();
  if (peers->empty()) co_return;
  const auto body = std::make_shared<const std::string>(write_mesh_mqtt_publish(
      MeshMqttPublish{std::move(org), std::move(topics), base64::encode(payload), qos, retain,
                      to_string(new_uuid_v4())}));
  auto executor = co_await asio::this_coro::executor;
  for (const auto& peer : *peers)
    start_delivery(executor, peer, kMeshMqttPublishPath, *token, body, "mqtt");
}

asio::awaitable<std::optional<std::vector<Member>>> query_peer_presence(std::string peer,
                                                                        std::string token,
                                                                        SharedBody body) {
  auto op = mesh_post(mesh_url(peer, kMeshPresencePath), std::move(token), std::move(body),
                      kMaxPresenceAnswerBytes);
  auto answer = co_await std::move(op);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto members = read_presence_answer(answer->body);
  if (!members) co_return std::nullopt;
  co_return std::move(*members);
}

}  // namespace corvane::realtime
