// libFuzzer target for the MQTT proxy's packet handling: the first byte picks the listener's
// version (3.1.1, 5 or unknown), the rest is a client's byte stream. The stream is cut into
// packets as the client-to-backend direction cuts it, the CONNECT inspection reads its front, and
// every PUBLISH, SUBSCRIBE and UNSUBSCRIBE is moved into an organization's namespace: a rewritten
// packet must read back with the namespaced topics and everything else as it was, and a
// namespaced PUBLISH must come back to the client's topic when the prefix is stripped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mqtt_proxy/codec.hpp"
#include "mqtt_proxy/connect_inspection.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/packets.hpp"

namespace mp = corvane::mqtt_proxy;
namespace codec = corvane::mqtt_proxy::codec;
using corvane::fuzz::check;

namespace {

constexpr std::string_view kOrg = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";

void check_publish(std::string_view packet, mp::MqttProtocolVersion version) {
  auto original = mp::parse_publish_packet(packet, version);
  auto rewritten = mp::rewrite_publish_topic(packet, kOrg, version, true);
  if (!original) {
    check(!rewritten, "an unreadable PUBLISH is not rewritten");
    return;
  }
  // The prefix can push a topic or a frame past what the layout holds.
  const bool fits = original->topic.size() + kOrg.size() + 1 <= 65535 &&
                    packet.size() + kOrg.size() + 8 <= mp::kMaxPacketRemainingLength;
  if (!rewritten) {
    check(!fits || original->topic.empty() || original->topic.starts_with("$"),
          "a readable PUBLISH with a plain topic is rewritten", original->topic);
    return;
  }
  if (!fits) return;
  auto back = mp::parse_publish_packet(*rewritten, version);
  check(back.has_value(), "a rewritten PUBLISH reads back");
  check(back->topic == mp::namespace_topic(original->topic, kOrg), "the topic is namespaced");
  check(back->first_byte == original->first_byte && back->packet_id == original->packet_id &&
            back->properties == original->properties && back->payload == original->payload,
        "a rewritten PUBLISH keeps everything but its topic");
  auto stripped = mp::rewrite_publish_topic(*rewritten, kOrg, version, false);
  check(stripped.has_value(), "a namespaced PUBLISH is stripped");
  auto again = mp::parse_publish_packet(*stripped, version);
  check(again.has_value() && again->topic == original->topic &&
            again->payload == original->payload,
        "stripping gives the client's topic back");
}

void check_subscribe(std::string_view packet, mp::MqttProtocolVersion version) {
  auto original = mp::parse_subscribe_packet(packet, version);
  auto rewritten = mp::namespace_subscribe(packet, kOrg, version);
  if (!original) {
    check(!rewritten, "an unreadable SUBSCRIBE is not rewritten");
    return;
  }
  if (!rewritten) return;  // a namespaced filter too long to write
  auto back = mp::parse_subscribe_packet(*rewritten, version);
  check(back.has_value(), "a rewritten SUBSCRIBE reads back");
  check(back->packet_id == original->packet_id && back->properties == original->properties &&
            back->subscriptions.size() == original->subscriptions.size(),
        "a rewritten SUBSCRIBE keeps its identifier, properties and filter count");
  for (std::size_t i = 0; i < back->subscriptions.size(); ++i) {
    const auto& was = original->subscriptions[i];
    const auto& now = back->subscriptions[i];
    check(now.options == was.options, "subscription options are kept");
    check(now.filter == mp::namespace_filter(was.filter, kOrg), "the filter is namespaced",
          was.filter);
  }
}

void check_unsubscribe(std::string_view packet, mp::MqttProtocolVersion version) {
  auto original = mp::parse_unsubscribe_packet(packet, version);
  auto rewritten = mp::namespace_unsubscribe(packet, kOrg, version);
  if (!original) {
    check(!rewritten, "an unreadable UNSUBSCRIBE is not rewritten");
    return;
  }
  if (!rewritten) return;
  auto back = mp::parse_unsubscribe_packet(*rewritten, version);
  check(back.has_value(), "a rewritten UNSUBSCRIBE reads back");
  check(back->packet_id == original->packet_id && back->properties == original->properties &&
            back->filters.size() == original->filters.size(),
        "a rewritten UNSUBSCRIBE keeps its identifier, properties and filter count");
  for (std::size_t i = 0; i < back->filters.size(); ++i) {
    check(back->filters[i] == mp::namespace_filter(original->filters[i], kOrg),
          "the filter is namespaced", original->filters[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto version = data[0] % 3 == 0   ? mp::MqttProtocolVersion::V4
                       : data[0] % 3 == 1 ? mp::MqttProtocolVersion::V5
                                          : mp::MqttProtocolVersion::Unknown;
  const auto stream = corvane::fuzz::as_text(data + 1, size - 1);

  (void)mp::extract_connect_details(stream, version);

  std::size_t pos = 0;
  while (pos < stream.size()) {
    auto taken = mp::take_complete_packet(stream.substr(pos));
    if (!taken || !*taken) break;
    const auto packet = **taken;
    check(!packet.empty() && packet.size() <= stream.size() - pos, "a packet lies in the stream");
    switch (codec::packet_type(static_cast<std::uint8_t>(packet[0]))) {
      case codec::PacketType::Publish: check_publish(packet, version); break;
      case codec::PacketType::Subscribe: check_subscribe(packet, version); break;
      case codec::PacketType::Unsubscribe: check_unsubscribe(packet, version); break;
      case codec::PacketType::Connect: (void)mp::parse_connect_packet(packet, version); break;
      default: break;
    }
    pos += packet.size();
  }
  return 0;
}
