#pragma once
// Organization namespaces in the shared backend broker. With namespacing on, every topic a
// client names lives in the broker under "{ORG}/": the client-to-backend direction adds the
// prefix to PUBLISH topics and SUBSCRIBE / UNSUBSCRIBE filters (inside "$share/{name}/" for
// shared subscriptions), the backend-to-client direction removes it from delivered PUBLISH
// topics. "$cx" is reserved for the system; other topics beginning with "$" would be global
// (shared by every organization), so the proxy refuses them from clients (see is_global_topic).
//
// The packet operations are pure: new packet bytes, a value, or nothing when the packet needs no
// change or cannot be read or written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt_proxy/packets.hpp"

namespace corvane::mqtt_proxy {

// The process-wide switch: off until the MQTT start-up writes it, and read without a lock.
bool org_namespacing_enabled();
void set_org_namespacing_enabled(bool on);
// CX_MQTT_ORG_NAMESPACING trimmed of white space and lower-cased: "true", "on" or "1" is on.
bool org_namespacing_from_env();

// "{org}/{topic}", except a non-empty topic beginning with "$", which stays.
std::string namespace_topic(std::string_view topic, std::string_view org);
// A filter: "$share/{name}/{filter}" keeps its share prefix and namespaces the filter part;
// any other filter is namespace_topic of itself.
std::string namespace_filter(std::string_view filter, std::string_view org);
// The topic without a leading "{org}/"; any other topic unchanged.
std::string_view strip_namespace(std::string_view topic, std::string_view org);

// "$cx" itself, or a text beginning with "$cx/" (bytes, case-sensitive).
bool is_reserved_topic(std::string_view topic);
// A text beginning with "$": outside every organization's namespace.
bool is_global_topic(std::string_view topic);
// The filter part of "$share/{name}/{filter}"; any other filter itself.
std::string_view effective_filter(std::string_view filter);

// The effective filters of a SUBSCRIBE in packet order; empty when it cannot be read.
std::vector<std::string> subscribe_filters(std::string_view packet, MqttProtocolVersion version);
// Whether an effective filter of the SUBSCRIBE is reserved.
bool subscribes_to_reserved_namespace(std::string_view packet, MqttProtocolVersion version);
// The SUBSCRIBE or UNSUBSCRIBE re-encoded with namespace_filter applied to each filter (packet
// identifier, options and MQTT 5 properties kept), or nothing when it cannot be read or written.
std::optional<std::string> namespace_subscribe(std::string_view packet, std::string_view org,
                                               MqttProtocolVersion version);
std::optional<std::string> namespace_unsubscribe(std::string_view packet, std::string_view org,
                                                 MqttProtocolVersion version);

}  // namespace corvane::mqtt_proxy
