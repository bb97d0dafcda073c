/*
 * Converts topics and filters between a client's own names and their "{org}/" form, as text and
 * inside SUBSCRIBE and UNSUBSCRIBE packets. The packet functions parse, pass each filter through
 * namespace_filter and encode again, so the prefix rule itself stays in the text functions. The
 * switch is the one piece of shared state, and no rewrite here reads it: callers decide whether to
 * rewrite.
 */
#include "mqtt_proxy/namespacing.hpp"

#include <atomic>
#include <string>

#include "core/env_settings.hpp"
#include "core/unicode_text.hpp"

namespace corvane::mqtt_proxy {

namespace {

// Relaxed access is enough because the flag announces no other data; a reader needs just the bool
// itself.
std::atomic<bool> namespacing_switch{false};

constexpr std::string_view kSharePrefix = "$share/";

}  // namespace

bool org_namespacing_enabled() { return namespacing_switch.load(std::memory_order_relaxed); }

void set_org_namespacing_enabled(bool on) {
  namespacing_switch.store(on, std::memory_order_relaxed);
}

bool org_namespacing_from_env() {
  return env::switch_on_true_or_on(env::raw_value("CX_MQTT_ORG_NAMESPACING"));
}

std::string namespace_topic(std::string_view topic, std::string_view org) {
  // With org "o1", "a/b" becomes "o1/a/b" and "$cx/a" stays. An empty topic does get the prefix
  // and becomes "o1/".
  if (!topic.empty() && topic.front() == '$') return std::string(topic);
  std::string out;
  out.reserve(org.size() + 1 + topic.size());
  out += org;
  out += '/';
  out += topic;
  return out;
}

std::string namespace_filter(std::string_view filter, std::string_view org) {
  if (filter.starts_with(kSharePrefix)) {
    // The search starts behind "$share/", so it finds the slash that ends the share name:
    // "$share/g/a" becomes "$share/g/o1/a". Without that slash ("$share/g") the text falls through
    // and stays as it is, since it begins with "$".
    const auto slash = filter.find('/', kSharePrefix.size());
    if (slash != std::string_view::npos) {
      return std::string(filter.substr(0, slash + 1)) +
             namespace_topic(filter.substr(slash + 1), org);
    }
  }
  return namespace_topic(filter, org);
}

std::string_view strip_namespace(std::string_view topic, std::string_view org) {
  // The size test comes first so that the index is in range. The slash test keeps org "o1" from
  // matching "o10/a".
  if (topic.size() > org.size() && topic.starts_with(org) && topic[org.size()] == '/') {
    return topic.substr(org.size() + 1);
  }
  return topic;
}

bool is_reserved_topic(std::string_view topic) {
  return topic == "$cx" || topic.starts_with("$cx/");
}

bool is_global_topic(std::string_view topic) { return !topic.empty() && topic.front() == '$'; }

std::string_view effective_filter(std::string_view filter) {
  if (filter.starts_with(kSharePrefix)) {
    const auto slash = filter.find('/', kSharePrefix.size());
    if (slash != std::string_view::npos) return filter.substr(slash + 1);
  }
  return filter;
}

std::vector<std::string> subscribe_filters(std::string_view packet, MqttProtocolVersion version) {
  std::vector<std::string> out;
  auto subscribe = parse_subscribe_packet(packet, version);
  if (!subscribe) return out;
  out.reserve(subscribe->subscriptions.size());
  // effective_filter returns a view of its argument, and the parsed packet ends with this
  // function, so each filter is copied.
  for (const auto& s : subscribe->subscriptions) out.emplace_back(effective_filter(s.filter));
  return out;
}

bool subscribes_to_reserved_namespace(std::string_view packet, MqttProtocolVersion version) {
  for (const auto& filter : subscribe_filters(packet, version)) {
    if (is_reserved_topic(filter)) return true;
  }
  return false;
}

std::optional<std::string> namespace_subscribe(std::string_view packet, std::string_view org,
                                               MqttProtocolVersion version) {
  auto subscribe = parse_subscribe_packet(packet, version);
  if (!subscribe) return std::nullopt;
  // Only the filter texts change before encoding; the other parsed fields go to the writer
  // untouched.
  for (auto& s : subscribe->subscriptions) s.filter = namespace_filter(s.filter, org);
  auto out = codec::write_subscribe(*subscribe, packet_layout(version));
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> namespace_unsubscribe(std::string_view packet, std::string_view org,
                                                 MqttProtocolVersion version) {
  auto unsubscribe = parse_unsubscribe_packet(packet, version);
  if (!unsubscribe) return std::nullopt;
  for (auto& filter : unsubscribe->filters) filter = namespace_filter(filter, org);
  auto out = codec::write_unsubscribe(*unsubscribe, packet_layout(version));
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace corvane::mqtt_proxy
