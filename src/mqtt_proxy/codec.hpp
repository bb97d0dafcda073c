#pragma once
// The MQTT wire codec of the proxy and the broker: the fixed header, variable byte integers, MQTT 5
// properties, and readers and writers of CONNECT, PUBLISH, SUBSCRIBE and UNSUBSCRIBE in the
// layouts of MQTT 3.1.1 (protocol level 4) and MQTT 5 (level 5), plus the SUBACK writer.
//
// Readers take the bytes of one frame (fixed header included, as `read_fixed_header` delimits it)
// and never read past it: every length field is checked against the bytes that remain. They are
// strict where the standard says a packet is malformed (a string that is not UTF-8 or holds
// U+0000, QoS 3, a zero packet identifier, an unknown property or one the packet may not carry, a
// property given twice that may appear once, reserved bits set, bytes left over) so that what the
// proxy reads is what a conforming broker reads. Faults are plain texts naming the problem.
//
// Writers encode the standard layout with the shortest variable byte integers; they fail only
// when a remaining length would exceed 268,435,455 bytes. Reading a packet and writing it back
// gives the same fields (byte for byte when the input used shortest length encodings).
//
// Byte sequences are std::string / std::string_view. Nothing here does I/O or logs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mqtt_proxy::codec {

// Which layout a packet is read or written in.
enum class Version : std::uint8_t { V311 = 4, V5 = 5 };

// Control packet types: the upper four bits of the first byte.
enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
  Auth = 15,
};

constexpr PacketType packet_type(std::uint8_t first_byte) {
  return static_cast<PacketType>(first_byte >> 4);
}

// The largest remaining length four length bytes can express.
inline constexpr std::uint32_t kMaxRemainingLength = 268'435'455;

// ---- fixed header ----

struct FixedHeader {
  std::uint8_t first_byte = 0;
  std::size_t header_length = 0;  // 2 to 5: the first byte and the remaining-length bytes
  std::uint32_t remaining_length = 0;
  std::size_t frame_length() const { return header_length + remaining_length; }
};

struct FrameFault {
  enum class Kind : std::uint8_t {
    InsufficientBytes,        // `value` more bytes are needed
    MalformedRemainingLength, // the length did not end within four bytes
    PayloadTooLarge,          // the remaining length `value` is above the reader's limit
  };
  Kind kind = Kind::InsufficientBytes;
  std::uint64_t value = 0;

  // "insufficient bytes: 1 more needed", "malformed remaining length",
  // "payload size limit exceeded: 1048577".
  std::string text() const;
  // The debug form: "InsufficientBytes(1)", "MalformedRemainingLength",
  // "PayloadSizeLimitExceeded(1048577)".
  std::string debug_text() const;
};

// The fixed header of the frame at the front of `data` and whether the whole frame is there.
// The limit is tested as soon as the remaining length is decoded, before the body is looked at.
// Bytes after the frame are allowed. The packet type is not looked at.
std::expected<FixedHeader, FrameFault> read_fixed_header(std::string_view data,
                                                         std::uint32_t limit);
// The fixed header at the front of `data` once its length bytes are in, however much of the body
// has arrived; nothing while they are not; the fault of a length that does not end in four bytes.
std::expected<std::optional<FixedHeader>, FrameFault> peek_fixed_header(std::string_view data);

// Whether the fixed header of the frame at the front of `data` is one the standard allows, in
// the layout of `version`: no reserved packet type (0, and AUTH in 3.1.1), the flags its type
// requires (0b0010 for PUBREL, SUBSCRIBE and UNSUBSCRIBE, none for the others but PUBLISH, whose
// QoS may not be 3), and the remaining length of the packets whose length is fixed (PINGREQ and
// PINGRESP 0; in 3.1.1 DISCONNECT 0 and the acknowledgements 2, in MQTT 5 those at least 2). The
// receiver of anything else closes the connection. The fault names the packet and the rule.
std::expected<void, std::string> check_fixed_header(std::string_view data, Version version);

// Variable byte integer in its shortest form; `value` at most kMaxRemainingLength.
void append_varint(std::string& out, std::uint32_t value);
std::size_t varint_size(std::uint32_t value);

// ---- properties (MQTT 5) ----

// Where a property block stands; each property identifier is allowed in some of them.
enum class PropertyPlace : std::uint8_t {
  Connect,
  Connack,
  Publish,
  Will,
  Puback,  // PUBACK, PUBREC, PUBREL, PUBCOMP
  Subscribe,
  Suback,
  Unsubscribe,
  Unsuback,
  Disconnect,
  Auth,
};

namespace property {
inline constexpr std::uint8_t kPayloadFormatIndicator = 0x01;
inline constexpr std::uint8_t kMessageExpiryInterval = 0x02;
inline constexpr std::uint8_t kContentType = 0x03;
inline constexpr std::uint8_t kResponseTopic = 0x08;
inline constexpr std::uint8_t kCorrelationData = 0x09;
inline constexpr std::uint8_t kSubscriptionIdentifier = 0x0B;
inline constexpr std::uint8_t kSessionExpiryInterval = 0x11;
inline constexpr std::uint8_t kAssignedClientIdentifier = 0x12;
inline constexpr std::uint8_t kServerKeepAlive = 0x13;
inline constexpr std::uint8_t kAuthenticationMethod = 0x15;
inline constexpr std::uint8_t kAuthenticationData = 0x16;
inline constexpr std::uint8_t kRequestProblemInformation = 0x17;
inline constexpr std::uint8_t kWillDelayInterval = 0x18;
inline constexpr std::uint8_t kRequestResponseInformation = 0x19;
inline constexpr std::uint8_t kResponseInformation = 0x1A;
inline constexpr std::uint8_t kServerReference = 0x1C;
inline constexpr std::uint8_t kReasonString = 0x1F;
inline constexpr std::uint8_t kReceiveMaximum = 0x21;
inline constexpr std::uint8_t kTopicAliasMaximum = 0x22;
inline constexpr std::uint8_t kTopicAlias = 0x23;
inline constexpr std::uint8_t kMaximumQos = 0x24;
inline constexpr std::uint8_t kRetainAvailable = 0x25;
inline constexpr std::uint8_t kUserProperty = 0x26;
inline constexpr std::uint8_t kMaximumPacketSize = 0x27;
inline constexpr std::uint8_t kWildcardSubscriptionAvailable = 0x28;
inline constexpr std::uint8_t kSubscriptionIdentifierAvailable = 0x29;
inline constexpr std::uint8_t kSharedSubscriptionAvailable = 0x2A;
}  // namespace property

// One property. Integers (byte, two-byte, four-byte, variable byte) are in `number`; a UTF-8
// string or binary value is in `text`; a user property keeps its name in `text` and its value in
// `value`.
struct Property {
  std::uint8_t id = 0;
  std::uint32_t number = 0;
  std::string text;
  std::string value;
  friend bool operator==(const Property&, const Property&) = default;

  static Property integer(std::uint8_t id, std::uint32_t number);
  static Property string(std::uint8_t id, std::string text);
  static Property user(std::string name, std::string value);
};
using Properties = std::vector<Property>;

// The property block: its length, then the properties in order.
void append_properties(std::string& out, const Properties& properties);

// ---- packets ----

struct Will {
  std::string topic;
  std::string payload;
  std::uint8_t qos = 0;
  bool retain = false;
  Properties properties;  // MQTT 5
  friend bool operator==(const Will&, const Will&) = default;
};

struct Connect {
  std::string protocol_name = "MQTT";
  std::uint8_t protocol_level = 4;  // as read; writers put the level of their layout
  bool clean_start = false;
  std::uint16_t keep_alive = 0;
  Properties properties;  // MQTT 5
  std::string client_id;
  std::optional<Will> will;
  std::optional<std::string> username;  // present when its flag is set (possibly empty)
  std::optional<std::string> password;  // binary data; present when its flag is set
  friend bool operator==(const Connect&, const Connect&) = default;
};

// Accepts the protocol name "MQTT" with level 4 or 5 in either layout.
std::expected<Connect, std::string> read_connect(std::string_view frame, Version version);
std::expected<std::string, std::string> write_connect(const Connect& connect, Version version);

// A PUBLISH as it stands in its frame: the texts are views into the frame, and `after_topic` is
// the offset of the bytes that follow the topic (packet identifier, properties, payload), which
// `write_publish_with_topic` copies unchanged. The properties have been checked.
struct PublishView {
  std::uint8_t first_byte = 0;
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string_view topic;
  std::uint16_t packet_id = 0;  // 0 for QoS 0
  std::string_view properties;  // MQTT 5: the block's bytes after its length field
  std::string_view payload;
  std::size_t after_topic = 0;
  std::size_t frame_length = 0;
};

struct Publish {
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  std::uint16_t packet_id = 0;
  Properties properties;  // MQTT 5
  std::string payload;
  friend bool operator==(const Publish&, const Publish&) = default;
};

std::expected<PublishView, std::string> view_publish(std::string_view frame, Version version);
std::expected<Publish, std::string> read_publish(std::string_view frame, Version version);
std::expected<std::string, std::string> write_publish(const Publish& publish, Version version);
// The viewed PUBLISH with another topic; every other byte stays as it was.
std::expected<std::string, std::string> write_publish_with_topic(const PublishView& view,
                                                                 std::string_view frame,
                                                                 std::string_view topic);

// Subscription options: QoS in bits 0-1; MQTT 5 adds no local (bit 2), retain as published
// (bit 3) and retain handling (bits 4-5).
struct Subscription {
  std::string filter;
  std::uint8_t options = 0;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  Properties properties;  // MQTT 5
  std::vector<Subscription> subscriptions;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  Properties properties;  // MQTT 5
  std::vector<std::string> filters;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

std::expected<Subscribe, std::string> read_subscribe(std::string_view frame, Version version);
std::expected<std::string, std::string> write_subscribe(const Subscribe& subscribe,
                                                        Version version);
std::expected<Unsubscribe, std::string> read_unsubscribe(std::string_view frame,
                                                         Version version);
std::expected<std::string, std::string> write_unsubscribe(const Unsubscribe& unsubscribe,
                                                          Version version);

// SUBACK: one return code (3.1.1) or reason code (5) per filter, in the SUBSCRIBE's order.
struct Suback {
  std::uint16_t packet_id = 0;
  Properties properties;  // MQTT 5
  std::vector<std::uint8_t> codes;
};
std::string write_suback(const Suback& suback, Version version);

// Return code 0x80 (Failure) in 3.1.1; reason codes 0x87 (Not authorized) and 0x97 (Quota
// exceeded) in MQTT 5.
inline constexpr std::uint8_t kSubackFailure = 0x80;
inline constexpr std::uint8_t kSubackNotAuthorized = 0x87;
inline constexpr std::uint8_t kSubackQuotaExceeded = 0x97;

}  // namespace corvane::mqtt_proxy::codec
