#pragma once
// Everything a client sends passes here before the backend broker sees it: the accumulated bytes
// are cut into whole packets; PUBLISH is checked (reserved and global topics, anonymous clients,
// publish rate, topic and retained caps), moved into the organization's namespace, forwarded and
// handed to the ingest intake, the retained store and the mesh; SUBSCRIBE goes through the
// subscription policy; UNSUBSCRIBE is namespaced; a CONNECT's will is enriched unless
// CX_MQTT_ENRICH_WILLS is off (and namespaced either way);
// every other packet is forwarded as it came. A refused PUBLISH is dropped without an answer; a
// SUBSCRIBE is answered for every filter, a refused one with its failure code.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mqtt_proxy/ingest_intake.hpp"
#include "mqtt_proxy/registry.hpp"
#include "realtime/limits.hpp"

namespace corvane::mqtt_proxy {

// The per-connection publish rate limiter: a burst of max(R, 1) publishes, then max(R, 1) per
// second, R being CORVANE__RT_MAX_PUBLISH_RATE when the connection starts. A publish without a
// token waits for one, and the connection is read no further meanwhile.
using PublishTokenBucket = realtime::RateBucket;
inline PublishTokenBucket new_publish_token_bucket() { return realtime::new_rate_bucket(); }
inline bool try_take_publish_token(PublishTokenBucket& bucket) {
  return realtime::take_rate_token(bucket);
}
// How long after its last refill the bucket holds a whole token again.
inline std::chrono::nanoseconds publish_token_wait(const PublishTokenBucket& bucket) {
  if (bucket.tokens >= 1 || bucket.refill_per_sec <= 0) return std::chrono::nanoseconds(0);
  const double seconds = (1 - bucket.tokens) / bucket.refill_per_sec;
  return std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Where processed packets are written: the backend broker, or the client for the proxy's own
// answers. A write puts every byte or fails with a text.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view bytes) = 0;
};

class DeliveryGate;
class SubackSplices;

// What the client-to-backend direction keeps between reads.
struct ClientToBackendState {
  std::string buffer;  // client bytes not yet consumed (an incomplete packet's head)
  std::uint32_t total_packets_processed = 0;
  std::uint64_t subscription_count = 0;  // filters subscribed over the connection's life
  PublishTokenBucket bucket;
  // Told of every filter forwarded, for the deliveries it lets through (none: nothing is told).
  DeliveryGate* gate = nullptr;
  // Told of the refusal codes a forwarded SUBSCRIBE's SUBACK owes (none: the client gets the
  // broker's SUBACK as it is).
  SubackSplices* subacks = nullptr;
};

// Why processing stopped: a failed write, or (`close`) a packet that may not pass, after which
// the connection ends (the MQTT answer to a malformed packet).
struct ProcessFailure {
  bool close = false;
  std::string message;
};

// Handles every whole packet in `state.buffer`, leaving an incomplete tail. The packets reach the
// backend in the client's order; the buffer is left unchanged when a write fails. Background
// work (mesh hand-offs, authorizer runs) goes on `background`.
boost::asio::awaitable<std::expected<void, ProcessFailure>> proxy_client_to_backend(
    ClientToBackendState& state, ConnectionRef connection, PacketSink& backend,
    PacketSink& client, boost::asio::any_io_executor background);

// Puts an item into the intake, waiting while it is full; logs and drops it when there is no
// intake or the intake is closed.
boost::asio::awaitable<void> send_to_ingest_intake(std::shared_ptr<IngestIntake> intake,
                                                   IngestItem item);

// Hands a client PUBLISH to the other nodes of the mesh from a detached task; its deliveries
// count under `owner`, the connection's share key.
void mesh_forward_task(const boost::asio::any_io_executor& executor, std::string organization_uuid,
                       std::string topic, std::string payload, std::uint8_t qos, bool retain,
                       std::string owner = {});

}  // namespace corvane::mqtt_proxy
