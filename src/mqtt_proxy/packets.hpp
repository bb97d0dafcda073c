#pragma once
// The proxy's packet operations over the codec: the protocol version of a connection, the frame
// check every packet read goes through (remaining length at most 1 MiB), PUBLISH and CONNECT
// reading with the proxy's error texts, the PUBLISH topic rewrite of both copy directions, and
// the cutting of whole packets from a byte run.
//
// Every operation takes one frame (only the first frame of the bytes handed in is read) and is a
// pure function: no I/O, no logging, no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt_proxy/codec.hpp"

namespace corvane::mqtt_proxy {

// The protocol of the listener a connection arrived on. Unknown reads packets in the 3.1.1
// layout first and then in the 5 layout, and writes the 3.1.1 layout.
enum class MqttProtocolVersion : std::uint8_t { V4, V5, Unknown };

// "MQTT v4", "MQTT v5", "MQTT (unknown version)".
std::string_view display(MqttProtocolVersion version);

// The largest remaining length the proxy reads.
inline constexpr std::uint32_t kMaxPacketRemainingLength = 1'048'576;

// The frame at the front of `data`: its first byte, header length and remaining length, or the
// fault (missing bytes, malformed length, remaining length above 1 MiB).
std::expected<codec::FixedHeader, codec::FrameFault> check_mqtt_frame(std::string_view data);

// The PUBLISH at the front of `data`, viewed in place. Errors: "Failed to parse fixed header: ",
// "Failed to parse v4 PUBLISH packet: " or "Failed to parse v5 PUBLISH packet: " and the fault.
// Unknown tries 3.1.1, then 5 (whose error it reports).
std::expected<codec::PublishView, std::string> parse_publish_packet(std::string_view data,
                                                                    MqttProtocolVersion version);

// The PUBLISH with `org_uuid` + "/" added to its topic (`add_namespace`: topics beginning with
// "$" stay) or removed from it. Nothing when the packet cannot be read or written, its topic is
// empty, or the topic does not change; the caller then forwards the packet as it was.
// Everything but the topic (flags, packet identifier, MQTT 5 properties, payload) is kept.
std::optional<std::string> rewrite_publish_topic(std::string_view data, std::string_view org_uuid,
                                                 MqttProtocolVersion version, bool add_namespace);

// The CONNECT at the front of `data`. Errors: "Failed to parse fixed header: ",
// "Failed to parse v4 CONNECT packet: " or "Failed to parse v5 CONNECT packet: " and the fault.
std::expected<codec::Connect, std::string> parse_connect_packet(std::string_view data,
                                                                MqttProtocolVersion version);

// The CONNECT in the 3.1.1 layout (level 4) or the 5 layout (level 5). Errors:
// "Failed to write v4 connect packet: " or "Failed to write v5 connect packet: " and the fault.
std::expected<std::string, std::string> write_connect_v4(const codec::Connect& connect);
std::expected<std::string, std::string> write_connect_v5(const codec::Connect& connect);

// The SUBSCRIBE or UNSUBSCRIBE at the front of `data`: in the 5 layout for V5, else in the 3.1.1
// layout. Errors: the frame fault, or the reader's fault.
std::expected<codec::Subscribe, std::string> parse_subscribe_packet(std::string_view data,
                                                                    MqttProtocolVersion version);
std::expected<codec::Unsubscribe, std::string> parse_unsubscribe_packet(
    std::string_view data, MqttProtocolVersion version);

// The layout a client's packets are read and written in: MQTT 5 for V5, else 3.1.1.
constexpr codec::Version packet_layout(MqttProtocolVersion version) {
  return version == MqttProtocolVersion::V5 ? codec::Version::V5 : codec::Version::V311;
}

// The login rule: a CONNECT has a login when it carries a non-empty user name or a non-empty
// password (flags that announce empty values make none).
bool has_login(const codec::Connect& connect);

// The first whole packet of a byte run: its bytes (a view into `data`), nothing when more bytes
// are needed, or a header error "Failed to parse MQTT header: " + the fault's debug form when the
// length is malformed or above 1 MiB.
std::expected<std::optional<std::string_view>, std::string> take_complete_packet(
    std::string_view data);

}  // namespace corvane::mqtt_proxy
