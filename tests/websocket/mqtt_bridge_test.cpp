// The pieces of MQTT over WebSocket that decide without a connection: the CONNECT examiner,
// the backend port and the subprotocol choice.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "websocket/mqtt_bridge.hpp"

namespace corvane::websocket {
namespace {

using Kind = PreludeVerdict::Kind;

std::vector<std::uint8_t> connect_packet(std::uint8_t level) {
  // CONNECT, remaining length 12, "MQTT", level, flags, keep-alive, empty client id.
  return {0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', level, 0x02, 0, 60, 0, 0};
}

TEST(ConnectExaminer, FindsTheLevelOnlyOnceItsByteArrived) {
  auto packet = connect_packet(5);
  for (std::size_t n = 0; n < 9; ++n) {
    auto verdict = examine_connect_prelude(std::span(packet.data(), n));
    EXPECT_EQ(verdict.kind, Kind::NeedMore) << n;
  }
  auto verdict = examine_connect_prelude(std::span(packet.data(), 9));
  ASSERT_EQ(verdict.kind, Kind::Level);
  EXPECT_EQ(verdict.level, 5);
  EXPECT_EQ(examine_connect_prelude(connect_packet(4)).level, 4);
}

TEST(ConnectExaminer, RefusesOtherPacketsLongLengthsAndOversizedPreludes) {
  std::vector<std::uint8_t> publish{0x30, 2, 0, 0};
  EXPECT_EQ(examine_connect_prelude(publish).kind, Kind::NotConnect);
  std::vector<std::uint8_t> five_length_bytes{0x10, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(examine_connect_prelude(five_length_bytes).kind, Kind::NotConnect);
  std::vector<std::uint8_t> four_length_bytes{0x10, 0x80, 0x80, 0x80, 0x01, 0, 4};
  EXPECT_EQ(examine_connect_prelude(four_length_bytes).kind, Kind::NeedMore);
  // A protocol name that claims 9000 bytes: more than 8192 bytes without the level closes.
  std::vector<std::uint8_t> long_name{0x10, 0xff, 0x7f, 0x23, 0x28};
  long_name.resize(8192, 'x');
  EXPECT_EQ(examine_connect_prelude(long_name).kind, Kind::NeedMore);
  long_name.push_back('x');
  EXPECT_EQ(examine_connect_prelude(long_name).kind, Kind::TooLarge);
  // The low bits of the first byte are not checked.
  auto flagged = connect_packet(4);
  flagged[0] = 0x1f;
  EXPECT_EQ(examine_connect_prelude(flagged).kind, Kind::Level);
}

TEST(BackendPort, FollowsTheLevelAndTheSettings) {
  ::unsetenv("CX_MQTT_V4_PORT");
  ::unsetenv("CX_MQTT_V5_PORT");
  EXPECT_EQ(backend_mqtt_port(5), 1884);
  EXPECT_EQ(backend_mqtt_port(4), 1883);
  EXPECT_EQ(backend_mqtt_port(3), 1883);
  ::setenv("CX_MQTT_V5_PORT", "+2884", 1);
  ::setenv("CX_MQTT_V4_PORT", "65536", 1);
  EXPECT_EQ(backend_mqtt_port(5), 2884);
  EXPECT_EQ(backend_mqtt_port(4), 1883);
  ::unsetenv("CX_MQTT_V4_PORT");
  ::unsetenv("CX_MQTT_V5_PORT");
}

TEST(Subprotocol, TheServersOrderWinsAndMatchesAreExact) {
  EXPECT_EQ(choose_mqtt_subprotocol("mqttv5, mqtt"), "mqtt");
  EXPECT_EQ(choose_mqtt_subprotocol("mqttv3.1"), "mqttv3.1");
  EXPECT_EQ(choose_mqtt_subprotocol(" mqttv5 "), "mqttv5");
  EXPECT_EQ(choose_mqtt_subprotocol("MQTT"), std::nullopt);
  EXPECT_EQ(choose_mqtt_subprotocol("chat"), std::nullopt);
  EXPECT_EQ(choose_mqtt_subprotocol(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvane::websocket
