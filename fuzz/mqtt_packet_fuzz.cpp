// libFuzzer target for the broker's packet reading: the first byte picks the listener's layout
// (even: 3.1.1, odd: 5), the rest is a client's byte stream, cut into frames with the broker's
// size limit as its sessions cut it. Every CONNECT, PUBLISH, SUBSCRIBE and UNSUBSCRIBE that reads
// must write back to bytes that read equal; the acknowledgements and DISCONNECT go through the
// broker's own readers (packet identifier, session expiry), which must stay inside the frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mqtt/wire.hpp"
#include "mqtt_proxy/codec.hpp"

namespace codec = corvane::mqtt_proxy::codec;
using corvane::fuzz::check;

namespace {

constexpr std::uint32_t kBrokerPacketLimit = 65'536;

// A CONNECT is written with the level of its layout (the broker refuses the other level anyway).
void normalise(codec::Connect& connect, codec::Version version) {
  connect.protocol_level = static_cast<std::uint8_t>(version);
}
template <typename Packet>
void normalise(Packet&, codec::Version) {}

template <typename Read, typename Write>
void round_trip(std::string_view frame, codec::Version version, Read read, Write write,
                std::string_view what) {
  auto first = read(frame, version);
  if (!first) return;
  normalise(*first, version);
  auto bytes = write(*first, version);
  check(bytes.has_value(), what, "a packet that reads does not write");
  auto second = read(*bytes, version);
  check(second.has_value(), what, "written bytes do not read back");
  check(*second == *first, what, "written bytes read back to other fields");
}

void one_frame(std::string_view frame, codec::Version version) {
  switch (codec::packet_type(static_cast<std::uint8_t>(frame[0]))) {
    case codec::PacketType::Connect:
      round_trip(frame, version, codec::read_connect, codec::write_connect, "CONNECT");
      break;
    case codec::PacketType::Publish: {
      round_trip(frame, version, codec::read_publish, codec::write_publish, "PUBLISH");
      auto view = codec::view_publish(frame, version);
      auto full = codec::read_publish(frame, version);
      check(view.has_value() == full.has_value(), "PUBLISH", "view and read disagree");
      if (view && full) {
        check(view->topic == full->topic && view->payload == full->payload, "PUBLISH",
              "view and read give other topic or payload");
      }
      break;
    }
    case codec::PacketType::Subscribe:
      round_trip(frame, version, codec::read_subscribe, codec::write_subscribe, "SUBSCRIBE");
      break;
    case codec::PacketType::Unsubscribe:
      round_trip(frame, version, codec::read_unsubscribe, codec::write_unsubscribe, "UNSUBSCRIBE");
      break;
    case codec::PacketType::Puback:
    case codec::PacketType::Pubrec:
    case codec::PacketType::Pubrel:
    case codec::PacketType::Pubcomp: {
      const auto id = corvane::mqtt::wire::ack_packet_id(frame);
      const auto header = codec::read_fixed_header(frame, codec::kMaxRemainingLength);
      check(id.has_value() == (header && header->remaining_length >= 2), "ACK",
            "a packet identifier read from a frame too short for it, or missed");
      break;
    }
    case codec::PacketType::Disconnect:
      if (version == codec::Version::V5) (void)corvane::mqtt::wire::disconnect_session_expiry(frame);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto version = (data[0] & 1) != 0 ? codec::Version::V5 : codec::Version::V311;
  std::string_view stream = corvane::fuzz::as_text(data + 1, size - 1);
  while (!stream.empty()) {
    auto header = codec::read_fixed_header(stream, codec::kMaxRemainingLength);
    if (!header) return 0;
    // The broker closes the connection on a packet above its limit.
    if (header->frame_length() > kBrokerPacketLimit) return 0;
    if (stream.size() < header->frame_length()) return 0;
    one_frame(stream.substr(0, header->frame_length()), version);
    stream.remove_prefix(header->frame_length());
  }
  return 0;
}
