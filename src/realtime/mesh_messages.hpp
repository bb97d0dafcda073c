#pragma once
// The messages that nodes of the mesh send each other, as compact JSON with their members in a
// fixed order, and their readers for the receiving endpoints (a failure is the reading error's
// text, which the endpoint answers with status 400). Unknown members are ignored.

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "realtime/presence.hpp"

namespace corvane::realtime {

inline constexpr std::string_view kMeshTokenHeader = "x-cx-mesh-token";
inline constexpr std::string_view kMeshPublishPath = "/internal/ws/publish";
inline constexpr std::string_view kMeshMqttPublishPath = "/internal/mqtt/publish";
inline constexpr std::string_view kMeshChannelsPath = "/internal/ws/channels";
inline constexpr std::string_view kMeshPresencePath = "/internal/ws/presence";

// A WebSocket publish: {"org", "channels", "data", "retain", "id"}. The id names the message
// across every attempt of its delivery, so that a receiver publishes it once (see
// mesh_endpoints.hpp); it is left out when empty, and a body without one is taken as new.
struct MeshPublish {
  std::string org;
  std::vector<std::string> channels;
  boost::json::value data;
  bool retain = false;
  std::string id;
};

// An MQTT publish: {"org", "topics", "payload_b64", "qos", "retain", "id"}; standard Base64,
// padded; the id as above.
struct MeshMqttPublish {
  std::string org;
  std::vector<std::string> topics;
  std::string payload_b64;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string id;
};

// A channel announcement: {"from", "orgs": {org: [channel, ...]}}; the lists are read as sets.
struct MeshGossip {
  std::string from;
  std::map<std::string, std::set<std::string>> orgs;
};

// {"org", "channel"}.
struct MeshPresenceQuery {
  std::string org;
  std::string channel;
};

std::string write_mesh_publish(const MeshPublish& message);
std::string write_mesh_mqtt_publish(const MeshMqttPublish& message);
std::string write_mesh_gossip(const MeshGossip& message);
std::string write_mesh_presence_query(const MeshPresenceQuery& message);

std::expected<MeshPublish, std::string> read_mesh_publish(std::string_view body);
std::expected<MeshMqttPublish, std::string> read_mesh_mqtt_publish(std::string_view body);
std::expected<MeshGossip, std::string> read_mesh_gossip(std::string_view body);
std::expected<MeshPresenceQuery, std::string> read_mesh_presence_query(std::string_view body);
// A peer's presence answer: an array of {"id": string, "state": any (null when missing)}; one bad
// element fails the whole answer.
std::expected<std::vector<Member>, std::string> read_presence_answer(std::string_view body);

}  // namespace corvane::realtime
