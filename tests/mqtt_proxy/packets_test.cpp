// The proxy's packet operations: the 1 MiB frame check, cutting packets from a byte run, PUBLISH
// and CONNECT reading with their error texts, and the PUBLISH topic rewrite of both directions.

#include "mqtt_proxy/packets.hpp"

#include "support.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;

TEST(Framing, TakeCompletePacket) {
  struct Case {
    std::string data;
    // No length and no header error means that the packet is still incomplete and more bytes are
    // awaited.
    std::optional<std::size_t> length;  // a packet of this length
    bool header_error = false;
  };
  const std::string mib(1'048'576, 'x');
  // Each length byte gives 7 bits, lowest first. 0x80 0x80 0x40 is 64 * 16384 = 1,048,576, exactly
  // 1 MiB and still allowed: it waits while one byte is short, then yields 4 + 1,048,576 bytes.
  // 0x81 0x80 0x40 is one more and fails on the header alone, before any body arrives. A lone 0x80
  // promises another length byte, so it waits, but four bytes that all promise another are
  // malformed.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {bytes({0x30}), std::nullopt},
      {bytes({0x30, 0x00}), 2},
      {bytes({0xC0, 0x00, 0xC0}), 2},
      {bytes({0x30, 0x80}), std::nullopt},
      {bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt, true},
      {bytes({0x30, 0x81, 0x80, 0x40}), std::nullopt, true},
      {bytes({0x30, 0x80, 0x80, 0x40}) + mib.substr(1), std::nullopt},
      {bytes({0x30, 0x80, 0x80, 0x40}) + mib, 1'048'580},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one fails on a bad header, the inner one is empty while
    // the packet is incomplete. The outer must be checked before the inner is touched.
    auto taken = take_complete_packet(c.data);
    if (c.header_error) {
      ASSERT_FALSE(taken.has_value()) << c.data.size();
      EXPECT_TRUE(taken.error().starts_with("Failed to parse MQTT header: ")) << taken.error();
      continue;
    }
    ASSERT_TRUE(taken.has_value()) << c.data.size();
    if (!c.length) {
      EXPECT_FALSE(taken->has_value()) << c.data.size();
    } else {
      ASSERT_TRUE(taken->has_value()) << c.data.size();
      EXPECT_EQ((*taken)->size(), *c.length);
    }
  }
  EXPECT_EQ(take_complete_packet(bytes({0x30, 0xFF, 0xFF, 0xFF, 0xFF})).error(),
            "Failed to parse MQTT header: MalformedRemainingLength");
  // A 300-byte PUBLISH arriving as 100 + 200 bytes.
  const auto p = publish_v4("t", std::string(294, 'p'));
  // One type byte, two length bytes (the remaining 297 is above 127), two for the topic's length,
  // one for "t" and 294 of payload make 300.
  ASSERT_EQ(p.size(), 300u);
  EXPECT_FALSE(take_complete_packet(p.substr(0, 100))->has_value());
  EXPECT_EQ((*take_complete_packet(p))->size(), 300u);
}

TEST(PublishPackets, ErrorsNameTheStepAndVersion) {
  // The cutter above treats these two bytes as a packet still arriving; the PUBLISH reader expects
  // a whole packet and reports the missing length byte as an error.
  EXPECT_EQ(parse_publish_packet(bytes({0x30, 0x80}), MqttProtocolVersion::V4).error(),
            "Failed to parse fixed header: insufficient bytes: 1 more needed");
  // QoS 1 needs a packet identifier other than 0, so this packet is unreadable.
  EXPECT_TRUE(parse_publish_packet(publish_v4("a", "", 1, 0), MqttProtocolVersion::V4)
                  .error()
                  .starts_with("Failed to parse v4 PUBLISH packet: "));
  // Unknown reports the 5 reader's error when neither reads it.
  EXPECT_TRUE(parse_publish_packet(bytes({0x36, 0x01, 0x00}), MqttProtocolVersion::Unknown)
                  .error()
                  .starts_with("Failed to parse v5 PUBLISH packet: "));
  // The version passed in picks the reader and the error's wording, not the level 3 that the
  // packet itself carries.
  EXPECT_TRUE(parse_connect_packet(connect_packet({.level = 3}), MqttProtocolVersion::V5)
                  .error()
                  .starts_with("Failed to parse v5 CONNECT packet: "));
  // A PUBLISH followed by other bytes is read from its own frame.
  // The view points into the packet, which stays alive for it.
  const std::string framed = publish_v4("a", "b") + "trailing";
  auto view = parse_publish_packet(framed, MqttProtocolVersion::V4);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->payload, "b");
}

TEST(PublishPackets, RewriteTopic) {
  constexpr auto V4 = MqttProtocolVersion::V4;
  constexpr auto V5 = MqttProtocolVersion::V5;
  struct Case {
    const char* why;
    std::string packet;
    MqttProtocolVersion version;
    // True puts "o/" in front of the topic, false takes it off.
    bool add;
    // Empty when there is no rewritten packet, be it that the topic needs no change or that the
    // packet cannot be read.
    std::optional<std::string> expected;
  };
  // "other/a" begins with the letter "o" but not with "o/", so it stays. With topic alias 1 and an
  // empty topic, the name was set by an earlier packet; a prefix here would turn the empty topic
  // into "o/" and point the alias at the wrong name.
  const std::vector<Case> cases = {
      {"add", publish_v4("a/b", "x", 1, 5, true), V4, true, publish_v4("o/a/b", "x", 1, 5, true)},
      {"strip", publish_v4("o/a/b", "x"), V4, false, publish_v4("a/b", "x")},
      {"strip to the empty topic", publish_v4("o/", "x"), V4, false, publish_v4("", "x")},
      {"other organization", publish_v4("other/a", "x"), V4, false, std::nullopt},
      {"organization without slash", publish_v4("o", "x"), V4, false, std::nullopt},
      {"global topic", publish_v4("$SYS/x", "x"), V4, true, std::nullopt},
      {"QoS 1 identifier 0", publish_v4("a", "x", 1, 0), V4, true, std::nullopt},
      {"topic alias, empty topic", publish_v5("", "x", bytes({3, 0x23, 0, 1})), V5, true,
       std::nullopt},
      {"MQTT 5 properties kept", publish_v5("a/b", "x", bytes({2, 0x01, 1}), 2, 9), V5, true,
       publish_v5("o/a/b", "x", bytes({2, 0x01, 1}), 2, 9)},
      {"trailing bytes dropped", publish_v4("a", "x") + "zz", V4, true, publish_v4("o/a", "x")},
      // Unknown reads a 5 packet as 3.1.1 (the property block joins the payload) and writes it
      // back under the new topic unchanged.
      {"unknown version", publish_v5("a", "x", bytes({2, 0x01, 1})), MqttProtocolVersion::Unknown,
       true, publish_v5("o/a", "x", bytes({2, 0x01, 1}))},
  };
  for (const auto& c : cases) {
    // Whole packets are compared, so the retain flag, QoS, identifier and properties must survive
    // while the length fields follow the new topic.
    EXPECT_EQ(rewrite_publish_topic(c.packet, "o", c.version, c.add), c.expected) << c.why;
  }
}

TEST(ConnectPackets, LoginRuleAndLayouts) {
  struct Case {
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool login;
  };
  // Either field counts as a login once it is not empty. A user name that is present but empty is
  // still anonymous, and a password alone is enough.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, false},
                                         {"", std::nullopt, false},
                                         {"", "", false},
                                         {"u", std::nullopt, true},
                                         {std::nullopt, "p", true}}) {
    auto connect = parse_connect_packet(connect_packet({.username = c.username,
                                                        .password = c.password}),
                                        MqttProtocolVersion::V4);
    // Stops the test here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(connect.has_value()) << connect.error();
    EXPECT_EQ(has_login(*connect), c.login);
  }
  // A 3.1.1 CONNECT written in the 5 layout gets level 5 and property blocks.
  auto connect = parse_connect_packet(connect_packet({.will_topic = "w", .will_payload = "p"}),
                                      MqttProtocolVersion::V4);
  auto v5 = write_connect_v5(*connect);
  ASSERT_TRUE(v5.has_value());
  // Reading the result back with the 5 reader proves the layout: it expects one property block
  // before the client identifier and another before the will topic. Were either absent, the later
  // fields would shift and the will payload would no longer be "p".
  auto back = parse_connect_packet(*v5, MqttProtocolVersion::V5);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->protocol_level, 5);
  EXPECT_EQ(back->will->payload, "p");
}

}  // namespace
}  // namespace corvane::mqtt_proxy
