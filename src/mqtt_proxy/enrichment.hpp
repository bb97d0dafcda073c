#pragma once
// What the ingest workers receive for a message published to an interface topic, and what
// replaces the payload of a client's will: the `EnrichedMqttPayload` record (who sent it, the
// payload as JSON, the topic, when, and a version tag) and its compact JSON form; and the parser
// of interface topics ("[trace::]environment/interface_name/trigger_name") that decides whether
// a publish goes to the ingest workers at all.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "mqtt_proxy/packets.hpp"

namespace corvane::mqtt_proxy {

inline constexpr std::string_view kProxyVersion = "1.41.6";
inline constexpr std::string_view kWillProxyVersion = "1.41.6_lwt";

struct InterfaceTopic {
  std::string environment;
  std::string interface_name;
  std::string trigger_name;
  bool trace = false;
};

struct TopicFormatError {
  enum class Kind : std::uint8_t { InvalidFormat, Empty };
  Kind kind = Kind::InvalidFormat;
  std::string part;  // with Empty: "environment", "interface_name" or "trigger_name"
  // "Topic must be in format 'environment/interface_name/trigger_name'" or "Empty {part}".
  std::string text() const;
};

// An optional "trace::" prefix, then at least three "/"-separated segments: the first two are the
// environment and the interface name, the rest joined again is the trigger name; each trimmed of
// Unicode white space and none may be empty.
std::expected<InterfaceTopic, TopicFormatError> parse_interface_topic(std::string_view topic);

// The payload rule: the JSON document the bytes hold (UTF-8, one document, 127 levels at most),
// else the UTF-8 text as a JSON string, else the bytes' Base64 as a JSON string.
boost::json::value payload_to_json_value(std::string_view payload);

// Who a message came from: the connection's identity.
struct ConnectionIdentity {
  std::string_view client_id;
  std::string_view organization_uuid;
  MqttProtocolVersion protocol = MqttProtocolVersion::Unknown;
};

struct EnrichedMqttPayload {
  std::string client_id;
  std::string org_uuid;
  std::string protocol;  // the protocol's display text
  boost::json::value payload;
  std::string topic;        // as the client wrote it
  std::string enriched_at;  // RFC 3339 in UTC with "+00:00"
  std::string proxy_version;
};

// The record for a message, enriched now.
EnrichedMqttPayload build_enriched_payload(const ConnectionIdentity& identity,
                                           std::string_view topic, std::string_view payload,
                                           std::string_view proxy_version);

// Compact JSON with the members in the record's order.
std::expected<std::string, std::string> serialize_enriched_payload(
    const EnrichedMqttPayload& record);

}  // namespace corvane::mqtt_proxy
