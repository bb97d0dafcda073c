#pragma once
// Shared pieces of the MQTT proxy's tests: packet bytes written by hand (so the codec is not
// tested against itself), the runtime, the captured log and the environment helpers of the
// realtime tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "mqtt_proxy/codec.hpp"
#include "realtime/support.hpp"
#include "support/log_lines.hpp"

namespace corvane::mqtt_proxy::testing {

using corvane::realtime::testing::ScopedEnv;
using corvane::testing::LogLines;
using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return corvane::testing::run_on_test_runtime(std::move(task));
}

// Bytes from a list of byte values.
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

inline std::string u16(std::size_t v) {
  return bytes({static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

// A two-byte length and the text.
inline std::string str(std::string_view s) { return u16(s.size()) + std::string(s); }

// First byte, remaining length (shortest form), body.
inline std::string packet(int first_byte, std::string_view body) {
  std::string out(1, static_cast<char>(first_byte));
  codec::append_varint(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// PUBLISH in the 3.1.1 layout; `packet_id` only for QoS 1 and 2.
inline std::string publish_v4(std::string_view topic, std::string_view payload, int qos = 0,
                              int packet_id = 1, bool retain = false) {
  std::string body = str(topic);
  if (qos > 0) body += u16(packet_id);
  body += payload;
  return packet(0x30 | (qos << 1) | (retain ? 1 : 0), body);
}

// PUBLISH in the 5 layout with a raw property block (length included).
inline std::string publish_v5(std::string_view topic, std::string_view payload,
                              std::string_view properties = std::string_view("\0", 1),
                              int qos = 0, int packet_id = 1, bool retain = false) {
  std::string body = str(topic);
  if (qos > 0) body += u16(packet_id);
  body += properties;
  body += payload;
  return packet(0x30 | (qos << 1) | (retain ? 1 : 0), body);
}

// SUBSCRIBE in the 3.1.1 layout, each filter with QoS `qos`.
inline std::string subscribe_v4(int packet_id, std::initializer_list<std::string_view> filters,
                                int qos = 0) {
  std::string body = u16(packet_id);
  for (auto f : filters) body += str(f) + bytes({qos});
  return packet(0x82, body);
}

inline std::string subscribe_v5(int packet_id, std::initializer_list<std::string_view> filters,
                                std::string_view properties = std::string_view("\0", 1),
                                int options = 0) {
  std::string body = u16(packet_id);
  body += properties;
  for (auto f : filters) body += str(f) + bytes({options});
  return packet(0x82, body);
}

inline std::string unsubscribe_v4(int packet_id, std::initializer_list<std::string_view> filters) {
  std::string body = u16(packet_id);
  for (auto f : filters) body += str(f);
  return packet(0xA2, body);
}

// A 3.1.1 CONNECT (level 4); user name and password only when given.
struct ConnectSpec {
  std::string client_id = "c1";
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> will_topic;
  std::string will_payload;
  int will_qos = 0;
  bool will_retain = false;
  int level = 4;
  bool v5_layout = false;
  std::string name = "MQTT";
  std::uint16_t keep_alive = 60;
  bool clean = true;
};

inline std::string connect_body(const ConnectSpec& s) {
  int flags = s.clean ? 0x02 : 0;
  if (s.will_topic) flags |= 0x04 | (s.will_qos << 3) | (s.will_retain ? 0x20 : 0);
  if (s.password) flags |= 0x40;
  if (s.username) flags |= 0x80;
  std::string body = str(s.name) + bytes({s.level, flags}) + u16(s.keep_alive);
  if (s.v5_layout) body += bytes({0});
  body += str(s.client_id);
  if (s.will_topic) {
    if (s.v5_layout) body += bytes({0});
    body += str(*s.will_topic) + str(s.will_payload);
  }
  if (s.username) body += str(*s.username);
  if (s.password) body += str(*s.password);
  return body;
}

inline std::string connect_packet(const ConnectSpec& s) { return packet(0x10, connect_body(s)); }

inline constexpr std::string_view kOrgA = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";
inline constexpr std::string_view kOrgB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

}  // namespace corvane::mqtt_proxy::testing
