/*
 * Builds the packets the broker sends as complete byte strings and picks single fields out of
 * received ones. The acknowledgement and disconnect writers assemble what follows the fixed header
 * in a local body and pass it to frame, which puts the first byte and the length in front; publish
 * computes its own length instead, so the payload is copied only once. The optional-returning
 * readers check an index against the end before reading and answer nullopt when the field is
 * absent or cut short. No state is kept between calls.
 */
#include "mqtt/wire.hpp"

namespace corvane::mqtt::wire {

namespace codec = mqtt_proxy::codec;

namespace {

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void append_u32(std::string& out, std::uint32_t value) {
  // Shifts of 24, 16, 8 and 0 put the highest byte first; the cast keeps the low eight bits, so no
  // mask is needed.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

std::string frame(std::uint8_t first_byte, const std::string& body) {
  std::string out;
  // Five is the most a fixed header takes: the first byte and up to four length bytes.
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>(first_byte));
  codec::append_varint(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

}  // namespace

std::string connack(codec_version version, bool session_present, std::uint8_t code,
                    std::uint16_t receive_maximum, std::uint32_t maximum_packet_size,
                    std::string_view assigned_client_id) {
  std::string body;
  body.push_back(session_present ? 1 : 0);
  body.push_back(static_cast<char>(code));
  // A 3.1.1 CONNACK ends after these two bytes. MQTT 5 needs a property length even when the block
  // is empty, so a refusal still gets a single 0 there.
  if (version == codec_version::V5) {
    std::string props;
    if (code == 0) {
      props.push_back(codec::property::kTopicAliasMaximum);
      append_u16(props, 0);
      // Zero means "no limit to announce": MQTT 5 forbids the value 0 for this property and for
      // the maximum packet size, so both are left out.
      if (receive_maximum != 0) {
        props.push_back(codec::property::kReceiveMaximum);
        append_u16(props, receive_maximum);
      }
      if (maximum_packet_size != 0) {
        props.push_back(codec::property::kMaximumPacketSize);
        append_u32(props, maximum_packet_size);
      }
      if (!assigned_client_id.empty()) {
        props.push_back(codec::property::kAssignedClientIdentifier);
        // The length field holds 16 bits while the whole identifier is appended, so it must not
        // exceed 65535 bytes.
        append_u16(props, static_cast<std::uint16_t>(assigned_client_id.size()));
        props.append(assigned_client_id);
      }
    }
    codec::append_varint(body, static_cast<std::uint32_t>(props.size()));
    body += props;
  }
  return frame(0x20, body);
}

std::string ack(std::uint8_t type, std::uint16_t packet_id, codec_version version,
                std::uint8_t reason) {
  std::string body;
  append_u16(body, packet_id);
  // MQTT 5 reads an acknowledgement of just the packet identifier as reason 0, which lets success
  // stay two bytes long in both versions.
  if (version == codec_version::V5 && reason != 0) body.push_back(static_cast<char>(reason));
  // The type fills the high four bits: 4 gives 0x40, and 6 gives 0x62 with its mandatory flag.
  const std::uint8_t first = static_cast<std::uint8_t>(type << 4) | (type == 6 ? 0x02 : 0x00);
  return frame(first, body);
}

std::string unsuback(std::uint16_t packet_id, codec_version version,
                     std::span<const std::uint8_t> reasons) {
  std::string body;
  append_u16(body, packet_id);
  if (version == codec_version::V5) {
    body.push_back(0);  // no properties
    for (auto reason : reasons) body.push_back(static_cast<char>(reason));
  }
  return frame(0xB0, body);
}

// The explicit size keeps the second byte, a NUL that would otherwise end the literal.
std::string pingresp() { return std::string("\xD0\x00", 2); }

std::string disconnect_v5(std::uint8_t reason) {
  std::string body;
  body.push_back(static_cast<char>(reason));
  body.push_back(0);
  return frame(0xE0, body);
}

std::optional<std::uint32_t> disconnect_session_expiry(std::string_view frame) {
  auto header = codec::read_fixed_header(frame, codec::kMaxRemainingLength);
  // With fewer than two bytes remaining there is no property length to read. Requiring the entire
  // frame here keeps the later reads inside it.
  if (!header || header->remaining_length < 2 || frame.size() < header->frame_length()) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  const std::size_t frame_end = header->frame_length();
  std::size_t at = header->header_length + 1;  // after the reason code
  std::uint32_t length = 0;
  // The property length comes seven bits at a time, lowest first, in at most four bytes: 0x85 0x01
  // gives 5 + 128 = 133.
  for (int shift = 0;; shift += 7) {
    if (shift > 21 || at >= frame_end) return std::nullopt;
    const auto byte = bytes[at++];
    length |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (length > frame_end - at) return std::nullopt;
  const std::size_t end = at + length;
  while (at < end) {
    const auto id = bytes[at++];
    if (id == codec::property::kSessionExpiryInterval) {
      if (end - at < 4) return std::nullopt;
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) value = (value << 8) | bytes[at++];
      return value;
    }
    int strings = 0;
    if (id == codec::property::kUserProperty) strings = 2;
    if (id == codec::property::kReasonString || id == codec::property::kServerReference) {
      strings = 1;
    }
    // The size of an unknown property cannot be told, so the walk cannot step over it.
    if (strings == 0) return std::nullopt;
    for (int i = 0; i < strings; ++i) {
      if (end - at < 2) return std::nullopt;
      const std::size_t size = (static_cast<std::size_t>(bytes[at]) << 8) | bytes[at + 1];
      // Subtracting from what remains, after the check for two bytes, cannot wrap below zero.
      if (end - at - 2 < size) return std::nullopt;
      at += 2 + size;
    }
  }
  return std::nullopt;
}

// The offset points past the identifier byte, at the value itself: for 02 00 00 00 3C it is 1, and
// read_u32 there gives 60. Properties after the match are not looked at.
std::optional<std::size_t> message_expiry_offset(std::string_view properties) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(properties.data());
  const std::size_t end = properties.size();
  std::size_t at = 0;
  // Moves only when n bytes remain, so `at` never passes `end` and `end - at` cannot wrap.
  const auto skip = [&](std::size_t n) {
    if (end - at < n) return false;
    at += n;
    return true;
  };
  const auto skip_string = [&] {
    if (end - at < 2) return false;
    return skip(2 + ((static_cast<std::size_t>(bytes[at]) << 8) | bytes[at + 1]));
  };
  while (at < end) {
    const auto id = bytes[at++];
    bool ok = true;
    switch (id) {
      case codec::property::kMessageExpiryInterval:
        if (end - at < 4) return std::nullopt;
        return at;
      case codec::property::kPayloadFormatIndicator: ok = skip(1); break;
      case codec::property::kTopicAlias: ok = skip(2); break;
      case codec::property::kWillDelayInterval: ok = skip(4); break;
      case codec::property::kContentType:
      case codec::property::kResponseTopic:
      case codec::property::kCorrelationData: ok = skip_string(); break;
      case codec::property::kUserProperty: ok = skip_string() && skip_string(); break;
      // A variable-length number: bytes with the high bit set continue it, and one more ends it.
      // If the block stops before that last byte, the final skip fails.
      case codec::property::kSubscriptionIdentifier:
        while (ok && at < end && (bytes[at] & 0x80) != 0) ok = skip(1);
        ok = ok && skip(1);
        break;
      default: return std::nullopt;  // not a message's property: the block was not checked
    }
    if (!ok) return std::nullopt;
  }
  return std::nullopt;
}

// Does no bounds check: the caller must ensure four bytes from `at`, as an offset from
// message_expiry_offset does for the same block.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The packet type is not checked, so the caller must already know the frame is an acknowledgement.
// Only the header and two bytes after it need to be present.
std::optional<std::uint16_t> ack_packet_id(std::string_view frame_bytes) {
  auto header = codec::read_fixed_header(frame_bytes, codec::kMaxRemainingLength);
  if (!header || header->remaining_length < 2 || frame_bytes.size() < header->header_length + 2) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame_bytes.data());
  const std::size_t at = header->header_length;
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::string publish(codec_version version, std::string_view topic, std::string_view payload,
                    std::uint8_t qos, bool retain, bool dup, std::uint16_t packet_id,
                    std::string_view properties, std::span<const std::uint32_t> subscription_ids) {
  std::string props;
  if (version == codec_version::V5) {
    props.append(properties);
    for (auto id : subscription_ids) {
      props.push_back(codec::property::kSubscriptionIdentifier);
      codec::append_varint(props, id);
    }
  }
  // Must match the appends below byte for byte. Topic "a/b" with a five-byte payload at QoS 1
  // gives 2 + 3 + 2 + 5 = 12, and 13 in MQTT 5 with no properties, for their zero length.
  std::size_t body_size = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  if (version == codec_version::V5) {
    body_size += codec::varint_size(static_cast<std::uint32_t>(props.size())) + props.size();
  }
  std::string out;
  out.reserve(body_size + 5);
  // QoS sits in bits 1 and 2, so QoS 1 with retain gives 0x33. A `qos` above 2 is not valid here,
  // and 4 would spill into the DUP bit.
  out.push_back(static_cast<char>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 1 : 0)));
  codec::append_varint(out, static_cast<std::uint32_t>(body_size));
  append_u16(out, static_cast<std::uint16_t>(topic.size()));
  out.append(topic);
  // At QoS 0 the packet has no identifier field, and `packet_id` is ignored.
  if (qos > 0) append_u16(out, packet_id);
  if (version == codec_version::V5) {
    codec::append_varint(out, static_cast<std::uint32_t>(props.size()));
    out += props;
  }
  out.append(payload);
  return out;
}

}  // namespace corvane::mqtt::wire
