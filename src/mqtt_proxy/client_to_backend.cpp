#include "mqtt_proxy/client_to_backend.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "mqtt_proxy/backend_to_client.hpp"
#include "mqtt_proxy/enrichment.hpp"
#include "mqtt_proxy/framing.hpp"
#include "mqtt_proxy/log_targets.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/services.hpp"
#include "mqtt_proxy/settings.hpp"
#include "mqtt_proxy/subscription_policy.hpp"
#include "realtime/hub.hpp"
#include "realtime/mesh.hpp"
#include "realtime/settings.hpp"
#include "realtime/shares.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;

namespace {

// Whom the connection's topics in use and retained topics count under; a record made without an
// owner counts under its organization.
std::string topic_owner(const ProxiedConnection& c) {
  return c.owner.empty() ? realtime::organization_share_key(c.organization_uuid) : c.owner;
}

using Outcome = std::expected<void, ProcessFailure>;

// An MQTT 5 DISCONNECT with reason 0x81 (malformed packet) and no properties.
constexpr std::string_view kMalformedDisconnectV5{"\xE0\x01\x81", 3};

// Forwarded packets are gathered and written together: at the end of a read's packets, and
// before anything else is awaited, so they reach the backend in order and without delay.
class Forwarder {
 public:
  explicit Forwarder(PacketSink& sink) : sink_(sink) {}
  void put(std::string_view bytes) { pending_ += bytes; }
  asio::awaitable<Outcome> flush() {
    if (pending_.empty()) co_return Outcome{};
    auto write = sink_.write(pending_);
    auto written = co_await std::move(write);
    pending_.clear();
    if (!written) co_return std::unexpected(ProcessFailure{false, std::move(written.error())});
    co_return Outcome{};
  }

 private:
  PacketSink& sink_;
  std::string pending_;
};

Outcome close_with(std::string message) {
  return std::unexpected(ProcessFailure{true, std::move(message)});
}

// The proxy's will: the enriched record as payload, in the namespace when it is on; MQTT 5 wills
// say what the payload is and keep the client's other will properties (delay, expiry, response
// topic, correlation data, user properties), which the broker honours as it would the client's.
std::expected<codec::Will, std::string> enriched_will(const codec::Will& will,
                                                      const ProxiedConnection& c,
                                                      bool namespacing) {
  const ConnectionIdentity identity{c.client_id, c.organization_uuid, c.protocol_version};
  auto record = build_enriched_payload(identity, will.topic, will.payload, kWillProxyVersion);
  auto json = serialize_enriched_payload(record);
  if (!json) return std::unexpected("LWT serialization error: " + json.error());
  codec::Will out = will;
  out.payload = std::move(*json);
  if (namespacing) out.topic = namespace_topic(will.topic, c.organization_uuid);
  out.properties = {
      codec::Property::integer(codec::property::kPayloadFormatIndicator, 1),
      codec::Property::string(codec::property::kContentType, "application/json"),
      codec::Property::user("enrichment-type", "lwt-message"),
      codec::Property::user("proxy-version", std::string(kProxyVersion)),
  };
  for (const auto& p : will.properties) {
    // What the payload is, the enriched record says now.
    if (p.id == codec::property::kPayloadFormatIndicator ||
        p.id == codec::property::kContentType) {
      continue;
    }
    out.properties.push_back(p);
  }
  return out;
}

std::uint8_t expected_level(MqttProtocolVersion version) {
  switch (version) {
    case MqttProtocolVersion::V4: return 4;
    case MqttProtocolVersion::V5: return 5;
    case MqttProtocolVersion::Unknown: break;
  }
  return 0;
}

// The will as the broker gets it: the enriched record (enriched_will), or with enrichment off the
// client's will, moved into the namespace when it is on and otherwise as the client set it.
std::expected<codec::Will, std::string> backend_will(const codec::Will& will,
                                                     const ProxiedConnection& c, bool namespacing,
                                                     bool enrich) {
  if (enrich) return enriched_will(will, c, namespacing);
  codec::Will out = will;
  if (namespacing) out.topic = namespace_topic(will.topic, c.organization_uuid);
  return out;
}

asio::awaitable<Outcome> handle_connect(std::string_view packet, const ProxiedConnection& c,
                                        std::uint32_t packet_count, Forwarder& out) {
  const bool namespacing = org_namespacing_enabled();
  const bool enrich = proxy_settings().enrich_wills;
  // Nothing to change: the broker reads the client's own bytes.
  if (!enrich && !namespacing) {
    out.put(packet);
    co_return Outcome{};
  }
  auto connect = parse_connect_packet(packet, c.protocol_version);
  const auto failed = [&](const std::string& error) -> Outcome {
    CORVANE_ERROR(kProxyTarget, "❌ CONNECT ENRICHMENT FAILED", {"error", error},
                  {"client_id", c.client_id}, {"packet_count", packet_count});
    // Forwarded as it came, the broker would take a will outside the namespace.
    if (namespacing) return close_with("CONNECT cannot be rewritten: " + error);
    out.put(packet);
    return {};
  };
  if (!connect) co_return failed(connect.error());
  if (namespacing) {
    const auto level = expected_level(c.protocol_version);
    // Read in the listener's layout, the other level's packets would reach the broker unread.
    if (level != 0 && connect->protocol_level != level) {
      co_return close_with(fmt::format("CONNECT of protocol level {} on the {} listener",
                                       connect->protocol_level, display(c.protocol_version)));
    }
  }
  if (!connect->will) {
    out.put(packet);
    co_return Outcome{};
  }
  if (namespacing && is_global_topic(connect->will->topic)) {
    co_return close_with("the will names the global topic \"" + connect->will->topic + "\"");
  }
  auto will = backend_will(*connect->will, c, namespacing, enrich);
  if (!will) co_return failed(will.error());
  connect->will = std::move(*will);
  auto rewritten = c.protocol_version == MqttProtocolVersion::V5 ? write_connect_v5(*connect)
                                                                  : write_connect_v4(*connect);
  if (!rewritten) co_return failed(rewritten.error());
  // The broker reads no longer CONNECT than the listeners do.
  if (rewritten->size() > kMaxConnectFrameLength) {
    co_return close_with(fmt::format("the CONNECT with its {} will is {} bytes, above {}",
                                     enrich ? "enriched" : "namespaced", rewritten->size(),
                                     kMaxConnectFrameLength));
  }
  out.put(*rewritten);
  co_return Outcome{};
}

using PublishRead = std::expected<codec::PublishView, std::string>;

// With namespaces on, a publish that cannot be read closes the connection, and one to the
// reserved or a global topic is dropped; none when it may pass.
std::optional<Outcome> namespace_refusal(const PublishRead& view, const ProxiedConnection& c,
                                         bool namespacing) {
  if (!namespacing) return std::nullopt;
  if (!view) return close_with("unreadable PUBLISH: " + view.error());
  if (is_reserved_topic(view->topic)) {
    CORVANE_WARN(kProxyTarget, "rejected client PUBLISH to reserved $cx namespace (dropped)",
                 {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
    return Outcome{};
  }
  if (is_global_topic(view->topic)) {
    CORVANE_WARN(kProxyTarget, "rejected client PUBLISH to a global $ topic (dropped)",
                 {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
                 {"topic", view->topic});
    return Outcome{};
  }
  return std::nullopt;
}

// A publish past the connection's rate waits for its token before the broker sees it: the
// connection is read no further meanwhile, so a flood slows its own publisher, and no message is
// acknowledged that its interface will not run.
asio::awaitable<Outcome> await_publish_token(PublishTokenBucket& bucket, Forwarder& out) {
  if (try_take_publish_token(bucket)) co_return Outcome{};
  auto flush = out.flush();
  auto flushed = co_await std::move(flush);
  if (!flushed) co_return flushed;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  do {
    pause.expires_after(publish_token_wait(bucket));
    auto waiting = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (ec) {
      co_return std::unexpected(ProcessFailure{false, "publish rate wait ended: " + ec.message()});
    }
  } while (!try_take_publish_token(bucket));
  co_return Outcome{};
}

// Whether the publish goes past its organization's topic cap: it is still delivered to
// subscribers, but neither the pipeline nor the mesh gets it.
bool over_publish_cap(const ProxiedConnection& c, const PublishRead& view) {
  const bool topic_ok = !view || realtime::check_channel_cap(topic_owner(c), view->topic);
  if (topic_ok) return false;
  CORVANE_WARN(kProxyTarget,
               "MQTT publish over rate/topic cap — delivered to subscribers, pipeline + mesh "
               "skipped",
               {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid},
               {"topic_ok", topic_ok});
  return true;
}

// The publish is put to the broker: in the namespace when it is on (`rewritten`), without its
// retain flag when the organization's retained cap is reached. Whether the flag was taken off.
bool forward_publish(std::string_view packet, std::optional<std::string>& rewritten,
                     const PublishRead& view, const ProxiedConnection& c, Forwarder& out) {
  const bool retain_bit = static_cast<std::uint8_t>(packet[0]) & 0x01;
  bool strip_retain = false;
  if (retain_bit && view) {
    if (view->payload.empty()) {
      realtime::release_retained_topic(topic_owner(c), view->topic);
    } else if (!realtime::retain_allowed(topic_owner(c), view->topic)) {
      strip_retain = true;
      CORVANE_WARN(kProxyTarget, "MQTT retained cap reached — forwarding without retain",
                   {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
    }
  }
  if (strip_retain) {
    std::string copy = rewritten ? std::move(*rewritten) : std::string(packet);
    copy[0] = static_cast<char>(copy[0] & ~0x01);
    out.put(copy);
  } else {
    out.put(rewritten ? std::string_view(*rewritten) : packet);
  }
  return strip_retain;
}

// The enriched record of a publish to an interface topic, for the ingest pipeline; none for
// another topic, or where the record cannot be made (the raw publish is delivered all the same).
std::optional<IngestItem> ingest_item(const PublishRead& view, const ProxiedConnection& c,
                                      const ClientToBackendState& state) {
  const auto failed = [&](std::string_view error) {
    CORVANE_WARN(kProxyTarget,
                 "mqtt ingest enrichment failed; raw publish still delivered to subscribers",
                 {"client_id", c.client_id}, {"error", error},
                 {"packet_count", state.total_packets_processed});
  };
  if (!view) {
    failed(view.error());
    return std::nullopt;
  }
  if (!parse_interface_topic(view->topic)) return std::nullopt;
  const ConnectionIdentity identity{c.client_id, c.organization_uuid, c.protocol_version};
  auto record = build_enriched_payload(identity, view->topic, view->payload, kProxyVersion);
  auto json = serialize_enriched_payload(record);
  if (!json) {
    failed(json.error());
    return std::nullopt;
  }
  return IngestItem{c.client_id, std::string(view->topic), std::move(*json), topic_owner(c),
                    c.client_address};
}

// The publish handed to the mesh's other nodes, from a detached task.
void fan_out_publish(const asio::any_io_executor& background, const PublishRead& view,
                     const ProxiedConnection& c) {
  if (!view) {
    CORVANE_DEBUG(kProxyTarget, "mqtt cross-node fan-out skipped: publish parse failed",
                  {"client_id", c.client_id}, {"error", view.error()});
    return;
  }
  mesh_forward_task(background, c.organization_uuid, std::string(view->topic),
                    std::string(view->payload), view->qos, view->retain, topic_owner(c));
}

asio::awaitable<Outcome> handle_publish(std::string_view packet, ClientToBackendState& state,
                                        const ConnectionRef& connection,
                                        const std::shared_ptr<const ProxyServices>& services,
                                        Forwarder& out, const asio::any_io_executor& background) {
  const auto& c = *connection;
  const std::string& org = c.organization_uuid;
  const bool namespacing = org_namespacing_enabled();
  // Read once; every step uses the fields as the client sent them.
  const PublishRead view = parse_publish_packet(packet, c.protocol_version);
  if (auto refused = namespace_refusal(view, c, namespacing)) co_return std::move(*refused);

  bool anonymous_denied = false;
  // Without namespaces the broker judges a publish that cannot be read here; no interface runs it.
  if (c.is_anonymous && view) {
    auto flush = out.flush();
    auto flushed = co_await std::move(flush);
    if (!flushed) co_return flushed;
    auto check = anonymous_reach(services, org, std::string(view->topic));
    if (co_await std::move(check) != AnonymousReach::Allowed) {
      anonymous_denied = true;
      CORVANE_WARN(kProxyTarget, "rejected anonymous PUBLISH to a non-public interface (dropped)",
                   {"client_id", c.client_id}, {"organization_uuid", org});
    }
  }

  // A refused publish registers no topic: the topic table is the organization's.
  if (anonymous_denied) {
    try_take_publish_token(state.bucket);
    co_return Outcome{};
  }
  auto pacing = await_publish_token(state.bucket, out);
  if (auto paced = co_await std::move(pacing); !paced) co_return paced;
  const bool over_cap = over_publish_cap(c, view);

  std::optional<std::string> rewritten;
  if (namespacing && !view->topic.empty()) {
    auto with_prefix = codec::write_publish_with_topic(*view, packet, namespace_topic(view->topic, org));
    if (!with_prefix) co_return close_with("PUBLISH cannot be written in the namespace");
    rewritten = std::move(*with_prefix);
  }
  const bool strip_retain = forward_publish(packet, rewritten, view, c, out);

  if (!over_cap) {
    if (auto item = ingest_item(view, c, state)) {
      auto flush = out.flush();
      auto flushed = co_await std::move(flush);
      if (!flushed) co_return flushed;
      auto send = send_to_ingest_intake(services->ingest_intake, std::move(*item));
      co_await std::move(send);
    }
  }

  const bool retain_bit = static_cast<std::uint8_t>(packet[0]) & 0x01;
  if (view && retain_bit && !strip_retain && services->persist_retained_message) {
    services->persist_retained_message(org, std::string(view->topic), std::string(view->payload),
                                       view->qos);
  }
  if (!over_cap && realtime::ws_mesh_token()) fan_out_publish(background, view, c);
  co_return Outcome{};
}

Outcome handle_unsubscribe(std::string_view packet, const ProxiedConnection& c, Forwarder& out) {
  if (!org_namespacing_enabled()) {
    out.put(packet);
    return {};
  }
  auto unsubscribe = parse_unsubscribe_packet(packet, c.protocol_version);
  if (!unsubscribe) return close_with("unreadable UNSUBSCRIBE: " + unsubscribe.error());
  for (const auto& filter : unsubscribe->filters) {
    if (is_global_topic(effective_filter(filter))) {
      CORVANE_WARN(kProxyTarget, "rejected client UNSUBSCRIBE from a global $ topic (dropped)",
                   {"client_id", c.client_id}, {"organization_uuid", c.organization_uuid});
      return {};
    }
  }
  auto rewritten = namespace_unsubscribe(packet, c.organization_uuid, c.protocol_version);
  if (!rewritten) return close_with("UNSUBSCRIBE cannot be written in the namespace");
  out.put(*rewritten);
  return {};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

asio::awaitable<void> forward_to_mesh(std::string organization_uuid, std::string topic,
                                      std::string payload, std::uint8_t qos, bool retain,
                                      std::string owner) {
  std::vector<std::string> topics{std::move(topic)};
  try {
    auto forward = realtime::forward_mqtt_to_mesh(std::move(organization_uuid), std::move(topics),
                                                  std::move(payload), qos, retain,
                                                  std::move(owner));
    co_await std::move(forward);
  } catch (const std::exception& e) {
    // Nothing of the hand-off comes back to the connection.
    CORVANE_DEBUG(kProxyTarget, "mqtt cross-node fan-out failed", {"error", e.what()});
  }
}

}  // namespace

void mesh_forward_task(const asio::any_io_executor& executor, std::string organization_uuid,
                       std::string topic, std::string payload, std::uint8_t qos, bool retain,
                       std::string owner) {
  asio::co_spawn(executor,
                 forward_to_mesh(std::move(organization_uuid), std::move(topic),
                                 std::move(payload), qos, retain, std::move(owner)),
                 asio::detached);
}

asio::awaitable<void> send_to_ingest_intake(std::shared_ptr<IngestIntake> intake,
                                            IngestItem item) {
  if (!intake) {
    CORVANE_WARN(kBrokerTarget,
                 "MQTT ingest intake not initialised yet — dropping enriched message",
                 {"topic", item.topic});
    co_return;
  }
  if (intake->is_full()) {
    CORVANE_WARN(kBrokerTarget,
                 "MQTT ingest backpressure: intake queue full — proxy read stalling until a "
                 "worker frees a slot (publisher throttled)",
                 {"topic", item.topic}, {"intake_len", intake->size()});
  }
  auto send = intake->send(std::move(item));
  if (!co_await std::move(send)) {
    CORVANE_ERROR(kBrokerTarget, "MQTT ingest intake closed — all workers gone");
  }
}

asio::awaitable<std::expected<void, ProcessFailure>> proxy_client_to_backend(
    ClientToBackendState& state, ConnectionRef connection, PacketSink& backend,
    PacketSink& client, asio::any_io_executor background) {
  const auto& c = *connection;
  const auto services = proxy_services();
  Forwarder out(backend);
  // The buffer is not touched until the end of the call, so views into it stay valid.
  const std::string_view data = state.buffer;
  std::size_t processed = 0;
  while (processed < data.size()) {
    const auto rest = data.substr(processed);
    auto taken = take_complete_packet(rest);
    if (!taken) {
      const auto preview = rest.substr(0, 50);
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(preview.data()),
                                   preview.size());
      const bool namespacing = org_namespacing_enabled();
      CORVANE_ERROR(kProxyTarget, "❌ FAILED TO PARSE PACKET IN MULTI-PACKET BUFFER",
                    {"client_id", c.client_id}, {"error", taken.error()},
                    {"remaining_data_size", rest.size()},
                    {"remaining_data_preview", log::Bytes{bytes}},
                    {"will_forward_raw_data", !namespacing});
      if (namespacing) {
        // Raw bytes would reach the broker without the namespace.
        auto flush = out.flush();
        auto flushed = co_await std::move(flush);
        if (!flushed) co_return flushed;
        co_return close_with(taken.error());
      }
      out.put(rest);
      processed = data.size();
      break;
    }
    if (!*taken) {
      CORVANE_DEBUG(kProxyTarget, "⏳ INCOMPLETE PACKET IN MULTI-PACKET BUFFER",
                    {"client_id", c.client_id}, {"remaining_bytes", rest.size()},
                    {"processed_bytes", processed});
      break;
    }
    const std::string_view packet = **taken;
    ++state.total_packets_processed;
    // A packet the standard says to close on goes nowhere, whether or not it would be rewritten:
    // the rewriters write the header anew and would mend it.
    if (auto header = codec::check_fixed_header(packet, packet_layout(c.protocol_version));
        !header) {
      auto flush = out.flush();
      auto flushed = co_await std::move(flush);
      if (!flushed) co_return flushed;
      if (c.protocol_version == MqttProtocolVersion::V5) {
        // As the broker does: DISCONNECT with reason 0x81 (malformed packet), then the close.
        auto telling = client.write(kMalformedDisconnectV5);
        co_await std::move(telling);
      }
      co_return close_with("malformed packet: " + header.error());
    }
    Outcome outcome;
    switch (codec::packet_type(static_cast<std::uint8_t>(packet[0]))) {
      case codec::PacketType::Publish: {
        auto handle = handle_publish(packet, state, connection, services, out, background);
        outcome = co_await std::move(handle);
        break;
      }
      case codec::PacketType::Connect: {
        auto handle = handle_connect(packet, c, state.total_packets_processed, out);
        outcome = co_await std::move(handle);
        break;
      }
      case codec::PacketType::Subscribe: {
        auto flush = out.flush();
        auto flushed = co_await std::move(flush);
        if (!flushed) co_return flushed;
        auto decide = decide_subscribe(packet, connection, state.subscription_count, services,
                                       background);
        auto decision = co_await std::move(decide);
        using Kind = SubscribeDecision::Kind;
        if (decision.kind == Kind::Forward) {
          if (state.gate) state.gate->subscribed(decision.filters);
          if (!decision.refusals.empty() && state.subacks) {
            state.subacks->expect(decision.packet_id, std::move(decision.refusals));
          }
          out.put(decision.packet);
          state.subscription_count =
              saturating_add(state.subscription_count, decision.filter_count);
        } else if (decision.kind == Kind::Refuse) {
          auto answer = client.write(decision.packet);
          auto answered = co_await std::move(answer);
          if (!answered) outcome = std::unexpected(ProcessFailure{false, answered.error()});
        } else if (decision.kind == Kind::Close) {
          outcome = close_with(std::move(decision.reason));
        }
        break;
      }
      case codec::PacketType::Unsubscribe:
        outcome = handle_unsubscribe(packet, c, out);
        break;
      default:
        out.put(packet);
        break;
    }
    if (!outcome) {
      // Packets before the refused one still go out, in order.
      if (outcome.error().close) {
        auto flush = out.flush();
        auto flushed = co_await std::move(flush);
        if (!flushed) co_return flushed;
      }
      co_return outcome;
    }
    processed += packet.size();
  }
  auto flush = out.flush();
  auto flushed = co_await std::move(flush);
  if (!flushed) co_return flushed;
  state.buffer.erase(0, processed);
  co_return Outcome{};
}

}  // namespace corvane::mqtt_proxy
