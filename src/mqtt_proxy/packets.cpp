/*
 * Reads and writes MQTT packets through the codec, with a length check ahead of each parse. The
 * parsers share checked_frame, which cuts the input to its first frame, so trailing bytes never
 * reach a codec reader. PUBLISH and CONNECT go through read_in, which picks the layout and words
 * the error; SUBSCRIBE and UNSUBSCRIBE take their single layout from packet_layout.
 * take_complete_packet serves a caller whose bytes arrive in pieces and separates "wait for more"
 * from a broken header.
 */
#include "mqtt_proxy/packets.hpp"

#include "mqtt_proxy/namespacing.hpp"

namespace corvane::mqtt_proxy {

namespace {

constexpr std::string_view kHeaderPrefix = "Failed to parse fixed header: ";

// The frame at the front of `data` after the proxy's check, or the prefixed fault.
std::expected<std::string_view, std::string> checked_frame(std::string_view data) {
  auto header = check_mqtt_frame(data);
  if (!header) return std::unexpected(std::string(kHeaderPrefix) + header.error().text());
  return data.substr(0, header->frame_length());
}

// One template serves readers with different results: the return type is whatever `read` returns,
// an expected whose error is text.
template <class Read>
auto read_in(std::string_view data, MqttProtocolVersion version, std::string_view what,
             Read read) -> decltype(read(data, codec::Version::V311)) {
  auto frame = checked_frame(data);
  if (!frame) return std::unexpected(frame.error());
  auto one = [&](codec::Version v) -> decltype(read(data, v)) {
    auto out = read(*frame, v);
    if (!out) {
      return std::unexpected(std::string("Failed to parse ") +
                             (v == codec::Version::V5 ? "v5 " : "v4 ") + std::string(what) +
                             " packet: " + out.error());
    }
    return out;
  };
  switch (version) {
    case MqttProtocolVersion::V4: return one(codec::Version::V311);
    case MqttProtocolVersion::V5: return one(codec::Version::V5);
    case MqttProtocolVersion::Unknown: break;
  }
  // A packet that parses as 3.1.1 is taken as such, and the 5 layout is tried just for bytes the
  // first rejects. The first error is dropped.
  auto first = one(codec::Version::V311);
  if (first) return first;
  return one(codec::Version::V5);
}

}  // namespace

// These texts are also the last part of shutdown_key, so changing one changes the keys that
// shutdown senders are filed under.
std::string_view display(MqttProtocolVersion version) {
  switch (version) {
    case MqttProtocolVersion::V4: return "MQTT v4";
    case MqttProtocolVersion::V5: return "MQTT v5";
    case MqttProtocolVersion::Unknown: break;
  }
  return "MQTT (unknown version)";
}

std::expected<codec::FixedHeader, codec::FrameFault> check_mqtt_frame(std::string_view data) {
  return codec::read_fixed_header(data, kMaxPacketRemainingLength);
}

std::expected<codec::PublishView, std::string> parse_publish_packet(std::string_view data,
                                                                    MqttProtocolVersion version) {
  return read_in(data, version, "PUBLISH", &codec::view_publish);
}

std::optional<std::string> rewrite_publish_topic(std::string_view data, std::string_view org_uuid,
                                                 MqttProtocolVersion version, bool add_namespace) {
  auto view = parse_publish_packet(data, version);
  // MQTT 5 lets a PUBLISH carry an empty topic with a topic alias in its place. Prefixing it would
  // name the topic "{org}/", so such a packet is left alone.
  if (!view || view->topic.empty()) return std::nullopt;
  std::string topic = add_namespace ? namespace_topic(view->topic, org_uuid)
                                    : std::string(strip_namespace(view->topic, org_uuid));
  // Equal text means there was nothing to add or remove, as with "$" topics or a topic without the
  // prefix, and spares the re-encoding.
  if (topic == view->topic) return std::nullopt;
  auto out = codec::write_publish_with_topic(*view, data, topic);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::expected<codec::Connect, std::string> parse_connect_packet(std::string_view data,
                                                                MqttProtocolVersion version) {
  return read_in(data, version, "CONNECT", &codec::read_connect);
}

std::expected<std::string, std::string> write_connect_v4(const codec::Connect& connect) {
  auto out = codec::write_connect(connect, codec::Version::V311);
  if (!out) return std::unexpected("Failed to write v4 connect packet: " + out.error());
  return out;
}

std::expected<std::string, std::string> write_connect_v5(const codec::Connect& connect) {
  auto out = codec::write_connect(connect, codec::Version::V5);
  if (!out) return std::unexpected("Failed to write v5 connect packet: " + out.error());
  return out;
}

std::expected<codec::Subscribe, std::string> parse_subscribe_packet(std::string_view data,
                                                                    MqttProtocolVersion version) {
  auto frame = checked_frame(data);
  if (!frame) return std::unexpected(frame.error());
  // Unknown gets the 3.1.1 layout with no second try in the 5 layout, unlike read_in. The reader's
  // error is passed on without a prefix.
  return codec::read_subscribe(*frame, packet_layout(version));
}

std::expected<codec::Unsubscribe, std::string> parse_unsubscribe_packet(
    std::string_view data, MqttProtocolVersion version) {
  auto frame = checked_frame(data);
  if (!frame) return std::unexpected(frame.error());
  return codec::read_unsubscribe(*frame, packet_layout(version));
}

bool has_login(const codec::Connect& connect) {
  // Either value alone is enough, so a password without a user name counts as a login.
  return (connect.username && !connect.username->empty()) ||
         (connect.password && !connect.password->empty());
}

std::expected<std::optional<std::string_view>, std::string> take_complete_packet(
    std::string_view data) {
  // A fixed header takes at least two bytes, the type byte and one length byte.
  if (data.size() < 2) return std::nullopt;
  auto header = check_mqtt_frame(data);
  if (!header) {
    // Missing bytes are the one fault that later input can cure, so the caller gets "nothing yet"
    // and not an error.
    if (header.error().kind == codec::FrameFault::Kind::InsufficientBytes) return std::nullopt;
    return std::unexpected("Failed to parse MQTT header: " + header.error().debug_text());
  }
  // A one-byte length field holding 5 makes a frame of 1 + 1 + 5 = 7 bytes; of a 10-byte run, the
  // first 7 are returned and 3 are left for the next call.
  return data.substr(0, header->frame_length());
}

}  // namespace corvane::mqtt_proxy
