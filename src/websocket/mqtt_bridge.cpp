/*
 * Holds the decisions made before MQTT bytes are bridged: the protocol level in the client's first
 * packet, the backend port for that level, and the subprotocol to answer with.
 */
#include "websocket/mqtt_bridge.hpp"

#include <vector>

#include "core/env_settings.hpp"

namespace corvane::websocket {

PreludeVerdict examine_connect_prelude(std::span<const std::uint8_t> prelude) {
  using Kind = PreludeVerdict::Kind;
  if (prelude.empty()) return {Kind::NeedMore};
  if ((prelude[0] >> 4) != 0x1) return {Kind::NotConnect};
  // The remaining length: bytes from 1 while the top bit is set, at most four.
  std::size_t n = 0;
  for (;;) {
    const std::size_t at = 1 + n;
    if (at >= prelude.size()) return {prelude.size() > kPreludeCap ? Kind::TooLarge : Kind::NeedMore};
    ++n;
    if ((prelude[at] & 0x80) == 0) break;
    if (n == 4) return {Kind::NotConnect};
  }
  // The level cannot be located before the type byte, the n length bytes and the two bytes of the
  // name's length are there.
  if (prelude.size() < n + 3) {
    return {prelude.size() > kPreludeCap ? Kind::TooLarge : Kind::NeedMore};
  }
  // For 10 0c 00 04 "MQTT" 04, n is 1 and the name length 4, so the level is at index 8.
  const std::size_t name_length = (std::size_t{prelude[n + 1]} << 8) | prelude[n + 2];
  const std::size_t level_at = n + 3 + name_length;
  if (level_at < prelude.size()) return {Kind::Level, prelude[level_at]};
  // Size matters just when the level is out of reach; a longer prelude that holds it still gives
  // Level.
  return {prelude.size() > kPreludeCap ? Kind::TooLarge : Kind::NeedMore};
}

std::uint16_t backend_mqtt_port(std::uint8_t level) {
  const bool v5 = level == 5;
  const char* name = v5 ? "CX_MQTT_V5_PORT" : "CX_MQTT_V4_PORT";
  const std::uint64_t fallback = v5 ? 1884 : 1883;
  const std::uint64_t port = env::env_u64_or(name, fallback);
  // The cast alone would turn 65537 into port 1.
  return static_cast<std::uint16_t>(port > 65535 ? fallback : port);
}

std::optional<std::string> choose_mqtt_subprotocol(std::optional<std::string_view> offered) {
  if (!offered) return std::nullopt;
  for (char c : *offered) {
    // One such character rejects the whole header, not just its item.
    if ((c < 0x20 || c > 0x7e) && c != '\t') return std::nullopt;
  }
  std::vector<std::string_view> items;
  std::string_view rest = *offered;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    items.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // This list's order decides, not the client's: "mqttv5, mqtt" gives "mqtt".
  for (std::string_view preferred : {"mqtt", "mqttv3.1", "mqttv5"}) {
    for (auto item : items) {
      if (item == preferred) return std::string(preferred);
    }
  }
  return std::nullopt;
}

}  // namespace corvane::websocket
