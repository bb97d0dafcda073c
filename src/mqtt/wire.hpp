#pragma once
// The broker's side of the MQTT wire beyond what the shared codec reads and writes: CONNACK,
// the four acknowledgements of a publish, UNSUBACK, PINGRESP and DISCONNECT, the packet
// identifier of an acknowledgement, the session expiry of a DISCONNECT, and PUBLISH written from a routed message (the publisher's
// MQTT 5 properties kept as they were encoded, the subscriber's subscription identifiers added).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mqtt_proxy/codec.hpp"

namespace corvane::mqtt::wire {

using codec_version = mqtt_proxy::codec::Version;

// CONNACK: `code` is the 3.1.1 return code or the MQTT 5 reason code. MQTT 5 success carries
// the broker's limits: topic alias maximum 0, receive maximum, maximum packet size, an assigned
// client identifier when the client sent none.
std::string connack(codec_version version, bool session_present, std::uint8_t code,
                    std::uint16_t receive_maximum = 0, std::uint32_t maximum_packet_size = 0,
                    std::string_view assigned_client_id = {});

// PUBACK (4), PUBREC (5), PUBREL (6, flags 0010), PUBCOMP (7); MQTT 5 writes a non-zero reason.
std::string ack(std::uint8_t type, std::uint16_t packet_id, codec_version version,
                std::uint8_t reason = 0);

// UNSUBACK with one reason code per filter in MQTT 5.
std::string unsuback(std::uint16_t packet_id, codec_version version,
                     std::span<const std::uint8_t> reasons);

std::string pingresp();
// MQTT 5 DISCONNECT with a reason code.
std::string disconnect_v5(std::uint8_t reason);

// The packet identifier of PUBACK, PUBREC, PUBREL or PUBCOMP (the two bytes after the header).
std::optional<std::uint16_t> ack_packet_id(std::string_view frame);

// The Session Expiry Interval an MQTT 5 DISCONNECT sets, when it sets one. Only the properties
// a DISCONNECT may carry are walked; anything else, or a block cut short, gives nothing.
std::optional<std::uint32_t> disconnect_session_expiry(std::string_view frame);

// Where the four bytes of the Message Expiry Interval stand in the encoded properties of a
// PUBLISH or a will (without their length field), when the message carries one.
std::optional<std::size_t> message_expiry_offset(std::string_view properties);
std::uint32_t read_u32(std::string_view bytes, std::size_t at);

// A PUBLISH from a routed message. `properties` are the encoded MQTT 5 properties (without
// their length) and are written only in MQTT 5, followed by the subscription identifiers.
std::string publish(codec_version version, std::string_view topic, std::string_view payload,
                    std::uint8_t qos, bool retain, bool dup, std::uint16_t packet_id,
                    std::string_view properties, std::span<const std::uint32_t> subscription_ids);

}  // namespace corvane::mqtt::wire
