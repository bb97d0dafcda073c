/*
 * Turns the mesh messages into JSON text and back. The writers append each member by hand, which
 * fixes the order. The readers parse into private shape structs, whose optional fields show what a
 * sender left out, then move the values into the public structs and fill in the defaults. A new
 * member therefore needs a change in the public struct, the writer, the shape and the reader.
 */
#include "realtime/mesh_messages.hpp"

#include <optional>
#include <unordered_map>

#include "config/model/record.hpp"
#include "config/reading/json_text_deserializer.hpp"
#include "core/json_write.hpp"

namespace corvane::realtime {

namespace {

// The shapes the endpoints read; converted into the records above. The optional fields may be
// left out, also at the end of the array form: `data` null, `retain` false, `qos` 0, `orgs` empty,
// `id` empty.
#define MESH_PUBLISH_FIELDS(F)                                             \
  F(std::string, org, )                                                    \
  F(std::vector<std::string>, channels, )                                  \
  F(std::optional<boost::json::value>, data, .none_when_short())           \
  F(std::optional<bool>, retain, .none_when_short())                       \
  F(std::optional<std::string>, id, .none_when_short())
// One field list feeds both the struct's members and its record info, so the two cannot drift
// apart.
struct MeshPublishShape {
  CORVANE_RECORD_FIELDS(MESH_PUBLISH_FIELDS)
};
CORVANE_RECORD_INFO(MeshPublishShape, MESH_PUBLISH_FIELDS, .skip_unknown())

#define MESH_MQTT_PUBLISH_FIELDS(F)            \
  F(std::string, org, )                        \
  F(std::vector<std::string>, topics, )        \
  F(std::string, payload_b64, )                \
  F(std::optional<std::uint8_t>, qos, .none_when_short()) \
  F(std::optional<bool>, retain, .none_when_short())      \
  F(std::optional<std::string>, id, .none_when_short())
struct MeshMqttPublishShape {
  CORVANE_RECORD_FIELDS(MESH_MQTT_PUBLISH_FIELDS)
};
CORVANE_RECORD_INFO(MeshMqttPublishShape, MESH_MQTT_PUBLISH_FIELDS, .skip_unknown())

// Declared by hand: the map type's comma cannot pass through the field macro.
struct MeshGossipShape {
  std::string from;
  // The unordered map serves only for parsing; read_mesh_gossip files its entries into the sorted
  // map of MeshGossip.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> orgs;
  static const config::RecordInfo& record_info();
};

#define MESH_PRESENCE_QUERY_FIELDS(F) \
  F(std::string, org, )               \
  F(std::string, channel, )
struct MeshPresenceQueryShape {
  CORVANE_RECORD_FIELDS(MESH_PRESENCE_QUERY_FIELDS)
};
CORVANE_RECORD_INFO(MeshPresenceQueryShape, MESH_PRESENCE_QUERY_FIELDS, .skip_unknown())

#define PEER_MEMBER_FIELDS(F)                      \
  F(std::string, id, )                             \
  F(std::optional<boost::json::value>, state, )
struct PeerMemberShape {
  CORVANE_RECORD_FIELDS(PEER_MEMBER_FIELDS)
};
CORVANE_RECORD_INFO(PeerMemberShape, PEER_MEMBER_FIELDS, .skip_unknown())

template <class T>
std::expected<T, std::string> read_shape(std::string_view body) {
  // T is one of the shapes, or a vector of them for a presence answer. Of a failure only the
  // message text is passed on, which the endpoints send back as their reply.
  T shape{};
  if (auto st = config::read_json_text(body, shape); !st) return std::unexpected(st.error().message);
  return shape;
}

// Takes any range of strings, here the vectors of a publish and the sets of a gossip message. An
// empty range gives [], two texts give ["a","b"].
void append_string_array(std::string& out, const auto& texts) {
  out += '[';
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, text);
  }
  out += ']';
}

// The closing member of a publish, when it has an id, and the closing brace.
void append_id(std::string& out, const std::string& id) {
  // The leading comma relies on members having been written before, and the brace ends the object,
  // so this must be a writer's last step. The id "7" appends ,"id":"7"} and an empty one just }.
  if (!id.empty()) {
    out += ",\"id\":";
    json::append_quoted(out, id);
  }
  out += '}';
}

}  // namespace

const config::RecordInfo& MeshGossipShape::record_info() {
  using Self = MeshGossipShape;
  // Built once, on the first call. The quoted names must match the keys that write_mesh_gossip
  // writes: as unknown members are skipped, a mismatch in "orgs" would raise no error and read as
  // a message without organizations.
  static const config::RecordInfo info = config::make_record_info(
      "MeshGossipShape",
      {config::FieldSpec(&Self::from, "from").take(),
       config::FieldSpec(&Self::orgs, "orgs").none_when_short().take()},
      config::RecordOptions{}.skip_unknown());
  return info;
}

// Organization "o", channel "a", data 1, no retain and no id give
// {"org":"o","channels":["a"],"data":1,"retain":false}. Data and retain are written even when they
// hold their defaults.
std::string write_mesh_publish(const MeshPublish& message) {
  std::string out = "{\"org\":";
  json::append_quoted(out, message.org);
  out += ",\"channels\":";
  append_string_array(out, message.channels);
  out += ",\"data\":";
  json::append_text(out, message.data);
  out += message.retain ? ",\"retain\":true" : ",\"retain\":false";
  append_id(out, message.id);
  return out;
}

std::string write_mesh_mqtt_publish(const MeshMqttPublish& message) {
  std::string out = "{\"org\":";
  json::append_quoted(out, message.org);
  out += ",\"topics\":";
  append_string_array(out, message.topics);
  out += ",\"payload_b64\":";
  // Expects text that is already encoded; forward_mqtt_to_mesh does that when it fills the
  // message.
  json::append_quoted(out, message.payload_b64);
  // to_string widens the 8-bit number to int and gives the digit "1" for 1. Appended directly, it
  // would go in as the character with code 1.
  out += ",\"qos\":" + std::to_string(message.qos);
  out += message.retain ? ",\"retain\":true" : ",\"retain\":false";
  append_id(out, message.id);
  return out;
}

std::string write_mesh_gossip(const MeshGossip& message) {
  std::string out = "{\"from\":";
  json::append_quoted(out, message.from);
  out += ",\"orgs\":{";
  bool first = true;
  // Both the map and its sets are sorted, so equal announcements give identical text whatever
  // order they were filled in. With no organizations the member is still written, as {}.
  for (const auto& [org, channels] : message.orgs) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, org);
    out += ':';
    append_string_array(out, channels);
  }
  out += "}}";
  return out;
}

std::string write_mesh_presence_query(const MeshPresenceQuery& message) {
  std::string out = "{\"org\":";
  json::append_quoted(out, message.org);
  out += ",\"channel\":";
  json::append_quoted(out, message.channel);
  out += '}';
  return out;
}

std::expected<MeshPublish, std::string> read_mesh_publish(std::string_view body) {
  auto shape = read_shape<MeshPublishShape>(body);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // Data that is missing and data sent as null both end up as a JSON null, so later code cannot
  // tell them apart.
  return MeshPublish{std::move(shape->org), std::move(shape->channels),
                     shape->data ? std::move(*shape->data) : boost::json::value(),
                     shape->retain.value_or(false), std::move(shape->id).value_or("")};
}

std::expected<MeshMqttPublish, std::string> read_mesh_mqtt_publish(std::string_view body) {
  auto shape = read_shape<MeshMqttPublishShape>(body);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // The payload stays encoded here. answer_mesh_request decodes it and has a refusal of its own
  // for bad Base64.
  return MeshMqttPublish{std::move(shape->org), std::move(shape->topics),
                         std::move(shape->payload_b64), shape->qos.value_or(0),
                         shape->retain.value_or(false), std::move(shape->id).value_or("")};
}

std::expected<MeshGossip, std::string> read_mesh_gossip(std::string_view body) {
  auto shape = read_shape<MeshGossipShape>(body);
  if (!shape) return std::unexpected(std::move(shape.error()));
  MeshGossip gossip;
  gossip.from = std::move(shape->from);
  // A message without "orgs" is valid and names only its sender.
  if (!shape->orgs) return gossip;
  for (auto& [org, channels] : *shape->orgs) {
    // The lists are moved out string by string, and duplicates collapse: ["a","b","a"] becomes the
    // set a, b. An organization with an empty list keeps its entry, with an empty set.
    gossip.orgs[org] = std::set<std::string>(std::make_move_iterator(channels.begin()),
                                             std::make_move_iterator(channels.end()));
  }
  return gossip;
}

std::expected<MeshPresenceQuery, std::string> read_mesh_presence_query(std::string_view body) {
  auto shape = read_shape<MeshPresenceQueryShape>(body);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // Filled by position, and both members are strings: if their order in the struct changed, this
  // would still compile but swap organization and channel.
  return MeshPresenceQuery{std::move(shape->org), std::move(shape->channel)};
}

std::expected<std::vector<Member>, std::string> read_presence_answer(std::string_view body) {
  // The whole array is parsed before any member is built, so a failure never returns part of a
  // list. An empty array is a success with no members.
  auto shapes = read_shape<std::vector<PeerMemberShape>>(body);
  if (!shapes) return std::unexpected(std::move(shapes.error()));
  std::vector<Member> members;
  members.reserve(shapes->size());
  for (auto& shape : *shapes) {
    // For example, [{"id":"a"}] gives one member with id a and a null state.
    members.push_back(Member{std::move(shape.id),
                             shape.state ? std::move(*shape.state) : boost::json::value()});
  }
  return members;
}

}  // namespace corvane::realtime
