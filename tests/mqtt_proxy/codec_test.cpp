// The wire codec against packets written by hand: fields read, bytes written back, and the faults
// of malformed input (never a read past the frame).

#include <functional>

#include "support.hpp"

namespace corvane::mqtt_proxy::codec {
namespace {

using namespace mqtt_proxy::testing;

// A frame may arrive in pieces, so the header reader has to tell "read more" from "refuse". An
// empty buffer asks for 2 bytes, the least a frame can have. A length that still has its
// continuation bit set asks for 1 more.
TEST(CodecFrame, FixedHeader) {
  using Kind = FrameFault::Kind;
  // An empty fault means the frame is complete and accepted; value is then not compared.
  struct Case {
    std::string data;
    std::uint32_t limit;
    std::optional<Kind> fault;
    std::uint64_t value;  // missing bytes, or the refused length
  };
  const std::string mib(1'048'576, 'x');
  // The length holds seven bits a byte, lowest first: 0x81 0x80 0x40 is 1 + 0 + 64 * 16,384 =
  // 1,048,577, one over the limit, while 0x80 0x80 0x40 is exactly the limit and passes. Four
  // bytes with the continuation bit set are malformed, since a length has at most four. In the
  // last row the third byte belongs to the next packet and must not disturb the first.
  const std::vector<Case> cases = {
      {"", 100, Kind::InsufficientBytes, 2},
      {bytes({0x10}), 100, Kind::InsufficientBytes, 1},
      {bytes({0x10, 0x80}), 100, Kind::InsufficientBytes, 1},
      {bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF}), kMaxRemainingLength, Kind::MalformedRemainingLength,
       0},
      // The size is judged from the length alone, before the body arrives.
      {bytes({0x30, 0x81, 0x80, 0x40}), 1'048'576, Kind::PayloadTooLarge, 1'048'577},
      {bytes({0x30, 0x80, 0x80, 0x40}) + mib, 1'048'576, std::nullopt, 0},
      {bytes({0x30, 0x80, 0x80, 0x40}) + mib.substr(1), 1'048'576, Kind::InsufficientBytes, 1},
      {bytes({0x30, 0x05, 1, 2}), 100, Kind::InsufficientBytes, 3},
      {bytes({0xC0, 0x00, 0xC0}), 100, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto header = read_fixed_header(c.data, c.limit);
    // An accepted header holds no error, so the loop moves on before the error is read.
    if (!c.fault) {
      ASSERT_TRUE(header.has_value()) << c.data.size();
      continue;
    }
    // ASSERT, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(header.has_value()) << c.data.size();
    EXPECT_EQ(header.error().kind, *c.fault);
    EXPECT_EQ(header.error().value, c.value);
  }
  // The frame length counts the type byte, the length byte and an empty body, and leaves out the
  // trailing 0xC0, so a caller can cut the next packet at that offset.
  auto ping = read_fixed_header(bytes({0xC0, 0x00, 0xC0}), 100);
  EXPECT_EQ(ping->frame_length(), 2u);
  // The debug text has its own name for the fault, different from the enumerator, with the value
  // in parentheses. Renaming the enumerator must leave this string as it is.
  EXPECT_EQ(FrameFault({Kind::PayloadTooLarge, 7}).debug_text(), "PayloadSizeLimitExceeded(7)");
  EXPECT_EQ(FrameFault({Kind::InsufficientBytes, 1}).text(), "insufficient bytes: 1 more needed");
}

// The fixed-header rules by packet type, where the process tests do not reach: reserved types,
// AUTH only in MQTT 5, and the remaining lengths that are fixed in one layout and not the other.
TEST(CodecFrame, FixedHeaderRules) {
  struct Case {
    std::string frame;
    Version version;
    bool allowed;
  };
  // The low four bits of the first byte are flags. 0x3D is type 3 with 8 (DUP), 4 (QoS 2) and 1
  // (RETAIN). 0x62 is a PUBREL with its required flags 0010, and 0x68 has 1000 instead. PUBACK and
  // DISCONNECT may carry a reason code and properties in MQTT 5, so their longer bodies pass there
  // and fail in 3.1.1; a PUBACK of one byte cannot even hold its packet identifier.
  const std::vector<Case> cases = {
      {bytes({0x00, 0x00}), Version::V5, false},              // type 0 is reserved
      {bytes({0xF0, 0x00}), Version::V311, false},            // AUTH is MQTT 5's
      {bytes({0xF0, 0x00}), Version::V5, true},
      {bytes({0xF1, 0x00}), Version::V5, false},
      {bytes({0x11, 0x00}), Version::V311, false},            // CONNECT takes no flags
      {bytes({0x3D, 0x00}), Version::V311, true},             // DUP, QoS 2, RETAIN
      {bytes({0x40, 0x03, 0x00, 0x01, 0x00}), Version::V311, false},
      {bytes({0x40, 0x03, 0x00, 0x01, 0x00}), Version::V5, true},
      {bytes({0x40, 0x01, 0x00}), Version::V5, false},
      {bytes({0xE0, 0x02, 0x00, 0x00}), Version::V311, false},
      {bytes({0xE0, 0x02, 0x00, 0x00}), Version::V5, true},
      {bytes({0xD0, 0x01, 0x00}), Version::V5, false},        // PINGRESP: nothing after the header
      {bytes({0x62, 0x02, 0x00, 0x01}), Version::V311, true},
      {bytes({0x68, 0x02, 0x00, 0x01}), Version::V311, false},
  };
  for (const auto& c : cases) {
    // The first byte goes through uint8_t for the message, because a signed char would print 0xF0
    // as -16.
    EXPECT_EQ(check_fixed_header(c.frame, c.version).has_value(), c.allowed)
        << "first byte " << static_cast<int>(static_cast<std::uint8_t>(c.frame[0]))
        << ", remaining length " << static_cast<int>(c.frame[1]);
  }
}

TEST(CodecFrame, VarintSizes) {
  // The values sit on both sides of each point where the encoding grows by a byte: 127 takes one
  // byte and 128 two, 16,383 two and 16,384 three, 2,097,151 three and 2,097,152 four.
  for (std::uint32_t v : {0u, 127u, 128u, 16'383u, 16'384u, 2'097'151u, 2'097'152u,
                          kMaxRemainingLength}) {
    std::string out;
    append_varint(out, v);
    EXPECT_EQ(out.size(), varint_size(v)) << v;
    // The header reads the length back and asks for exactly the missing body.
    auto header = read_fixed_header(std::string(1, '\x30') + out, kMaxRemainingLength);
    // A length of 0 leaves nothing to wait for, so the header alone is a complete frame and there
    // is no error to read.
    if (v == 0) {
      EXPECT_EQ(header->remaining_length, 0u);
    } else {
      EXPECT_EQ(header.error().value, v);
    }
  }
}

// Each packet is read into fields and written back, and the bytes must match the input exactly.
// This catches a field that is read correctly but written in another order or size.
TEST(CodecPublish, ReadsAndWritesBothLayouts) {
  const auto v4 = publish_v4("a/b", "hello", 1, 7, true);
  auto p = read_publish(v4, Version::V311);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->topic, "a/b");
  EXPECT_EQ(p->payload, "hello");
  EXPECT_EQ(p->packet_id, 7);
  EXPECT_EQ(p->qos, 1);
  EXPECT_TRUE(p->retain);
  EXPECT_FALSE(p->dup);
  EXPECT_EQ(write_publish(*p, Version::V311), v4);

  // Content type "t", a user property and a topic alias.
  const auto props = bytes({14, 0x03}) + str("t") + bytes({0x26}) + str("k") + str("v") +
                     bytes({0x23, 0, 5});
  // The leading 14 is the size of the property block: 4 for the content type, 7 for the user
  // property and 3 for the alias, where each string has a two-byte length in front.
  const auto v5 = publish_v5("x", "{}", props, 2, 9);
  auto q = read_publish(v5, Version::V5);
  ASSERT_TRUE(q.has_value()) << q.error();
  // The properties keep the order they had on the wire; without that the rewritten packet could
  // not equal the input.
  ASSERT_EQ(q->properties.size(), 3u);
  EXPECT_EQ(q->properties[0], Property::string(property::kContentType, "t"));
  EXPECT_EQ(q->properties[1], Property::user("k", "v"));
  EXPECT_EQ(q->properties[2], Property::integer(property::kTopicAlias, 5));
  EXPECT_EQ(q->payload, "{}");
  EXPECT_EQ(write_publish(*q, Version::V5), v5);
}

TEST(CodecPublish, NewTopicKeepsEveryOtherByte) {
  // Message expiry 60 and payload format indicator 1.
  const auto original = publish_v5("a/b", "payload", bytes({7, 0x02, 0, 0, 0, 60, 0x01, 1}), 1, 3);
  auto view = view_publish(original, Version::V5);
  ASSERT_TRUE(view.has_value()) << view.error();
  // The topic grows by 4 bytes, so the remaining length must be worked out anew: 2 + 3 topic, 2
  // identifier, 8 properties and 7 payload make 22, and the new packet has 26.
  auto rewritten = write_publish_with_topic(*view, original, "org/a/b");
  ASSERT_TRUE(rewritten.has_value());
  auto before = read_publish(original, Version::V5);
  auto after = read_publish(*rewritten, Version::V5);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->topic, "org/a/b");
  // With the topic made equal, one comparison of the whole struct covers the remaining fields,
  // properties and payload included.
  after->topic = before->topic;
  EXPECT_EQ(*after, *before);
}

TEST(CodecConnect, ReadsAndWritesBothLayouts) {
  ConnectSpec spec;
  spec.client_id = "dev-1";
  spec.username = "user";
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "p". Passwords are binary data and must pass through whole.
  spec.password = std::string("p\0w", 3);
  spec.will_topic = "w/t";
  spec.will_payload = "bye";
  spec.will_qos = 1;
  spec.will_retain = true;
  const auto v4 = connect_packet(spec);
  auto c = read_connect(v4, Version::V311);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->client_id, "dev-1");
  EXPECT_EQ(c->protocol_level, 4);
  EXPECT_EQ(c->keep_alive, 60);
  EXPECT_TRUE(c->clean_start);
  EXPECT_EQ(c->username, "user");
  EXPECT_EQ(c->password, std::string("p\0w", 3));
  ASSERT_TRUE(c->will.has_value());
  EXPECT_EQ(c->will->topic, "w/t");
  EXPECT_EQ(c->will->payload, "bye");
  EXPECT_EQ(c->will->qos, 1);
  EXPECT_TRUE(c->will->retain);
  EXPECT_EQ(write_connect(*c, Version::V311), v4);

  // MQTT 5: session expiry and receive maximum, a will delay.
  std::string body = str("MQTT") + bytes({5, 0x02 | 0x04 | 0x80}) + u16(30) +
                     bytes({8, 0x11, 0, 0, 1, 0, 0x21, 0, 10}) + str("id") +
                     bytes({5, 0x18, 0, 0, 0, 9}) + str("wt") + str("wp") + str("u");
  // The flags are clean start (0x02), will (0x04) and user name (0x80). The first property block
  // has 5 + 3 = 8 bytes, and its 0, 0, 1, 0 reads as 256. The will has its own block of 5 bytes,
  // placed after the client id and before the will topic.
  const auto v5 = packet(0x10, body);
  auto d = read_connect(v5, Version::V5);
  ASSERT_TRUE(d.has_value()) << d.error();
  ASSERT_EQ(d->properties.size(), 2u);
  EXPECT_EQ(d->properties[0], Property::integer(property::kSessionExpiryInterval, 256));
  EXPECT_EQ(d->will->properties,
            Properties{Property::integer(property::kWillDelayInterval, 9)});
  // The password flag 0x40 is clear, and the result must say "absent", which is not the same as an
  // empty password.
  EXPECT_FALSE(d->password.has_value());
  EXPECT_EQ(write_connect(*d, Version::V5), v5);
  // Either layout reads a CONNECT of either level.
  spec.level = 5;
  // The version argument picks the layout, and a different level in the packet is no error here. A
  // caller that needs the two to agree has to compare them itself.
  EXPECT_TRUE(read_connect(connect_packet(spec), Version::V311).has_value());
}

TEST(CodecSubscribe, ReadsAndWritesBothLayouts) {
  // Both filters carry the same options byte, 1 for QoS 1. The shared filter keeps its $share/g/
  // prefix as part of the filter.
  const auto v4 = subscribe_v4(10, {"a/#", "$share/g/b"}, 1);
  auto s = read_subscribe(v4, Version::V311);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->packet_id, 10);
  ASSERT_EQ(s->subscriptions.size(), 2u);
  EXPECT_EQ(s->subscriptions[1].filter, "$share/g/b");
  EXPECT_EQ(s->subscriptions[1].options, 1);
  EXPECT_EQ(write_subscribe(*s, Version::V311), v4);

  // Subscription identifier 3; no local, retain as published, retain handling 2, QoS 2.
  const auto v5 = subscribe_v5(11, {"x"}, bytes({2, 0x0B, 3}), 0x2E);
  auto t = read_subscribe(v5, Version::V5);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->properties, Properties{Property::integer(property::kSubscriptionIdentifier, 3)});
  // 0x2E is 2 (QoS) + 4 (no local) + 8 (retain as published) + 2 * 16 (retain handling), kept as
  // one raw byte.
  EXPECT_EQ(t->subscriptions[0].options, 0x2E);
  EXPECT_EQ(write_subscribe(*t, Version::V5), v5);

  const auto u = unsubscribe_v4(12, {"a", "b/+"});
  auto r = read_unsubscribe(u, Version::V311);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->filters, (std::vector<std::string>{"a", "b/+"}));
  EXPECT_EQ(write_unsubscribe(*r, Version::V311), u);
  // The zero after the packet identifier is an empty property block, which MQTT 5 still needs on
  // the wire, so the writer must put it back.
  const auto u5 = packet(0xA2, u16(13) + bytes({0}) + str("z"));
  EXPECT_EQ(write_unsubscribe(*read_unsubscribe(u5, Version::V5), Version::V5), u5);
}

TEST(CodecSubscribe, Suback) {
  // Both layouts come to a remaining length of 4 by different sums: 2 for the identifier plus two
  // codes here, and below 2 plus an empty property block plus one code.
  EXPECT_EQ(write_suback({5, {}, {0x80, 0x80}}, Version::V311),
            bytes({0x90, 4, 0, 5, 0x80, 0x80}));
  EXPECT_EQ(write_suback({5, {}, {0x87}}, Version::V5), bytes({0x90, 4, 0, 5, 0, 0x87}));
}

TEST(CodecFaults, MalformedInputIsRefused) {
  using Reader = std::function<bool(std::string_view)>;
  // The readers return different types; each wrapper reduces its reader to accepted or refused, so
  // that one table can hold them all.
  const Reader publish4 = [](auto d) { return read_publish(d, Version::V311).has_value(); };
  const Reader publish5 = [](auto d) { return read_publish(d, Version::V5).has_value(); };
  const Reader connect4 = [](auto d) { return read_connect(d, Version::V311).has_value(); };
  const Reader subscribe4 = [](auto d) { return read_subscribe(d, Version::V311).has_value(); };
  const Reader subscribe5 = [](auto d) { return read_subscribe(d, Version::V5).has_value(); };
  const Reader unsubscribe5 = [](auto d) { return read_unsubscribe(d, Version::V5).has_value(); };
  ConnectSpec spec;
  // Each case changes its own copy of the spec, so no change leaks into the next case.
  const auto connect = [&](auto change) {
    ConnectSpec s = spec;
    change(s);
    return connect_packet(s);
  };
  struct Case {
    const char* why;
    const Reader* reader;
    std::string data;
  };
  // Each row breaks one rule. 0x36 has both QoS bits set; 0xC3 opens a two-byte UTF-8 sequence
  // that 0x28 cannot continue; option value 4 is reserved in 3.1.1, though MQTT 5 uses that bit
  // for no local.
  const std::vector<Case> cases = {
      {"topic length past the frame", &publish4, packet(0x30, u16(10) + "abc")},
      {"QoS 3", &publish4, packet(0x36, str("a") + u16(1))},
      {"packet identifier 0", &publish4, publish_v4("a", "", 1, 0)},
      {"topic not UTF-8", &publish4, packet(0x30, str("\xC3\x28"))},
      {"topic holding U+0000", &publish4, packet(0x30, str(std::string("a\0b", 3)))},
      {"property block past the frame", &publish5, packet(0x30, str("a") + bytes({9, 1}))},
      {"unknown property", &publish5, publish_v5("a", "", bytes({2, 0x7F, 0}))},
      {"property not allowed in PUBLISH", &publish5, publish_v5("a", "", bytes({5, 0x11, 0, 0, 0, 1}))},
      {"property given twice", &publish5, publish_v5("a", "", bytes({4, 0x01, 1, 0x01, 1}))},
      {"topic alias 0", &publish5, publish_v5("a", "", bytes({3, 0x23, 0, 0}))},
      {"protocol name", &connect4, connect([](auto& s) { s.name = "MQIsdp"; })},
      {"protocol level 3", &connect4, connect([](auto& s) { s.level = 3; })},
      {"will QoS 3", &connect4, connect([](auto& s) { s.will_topic = "w"; s.will_qos = 3; })},
      {"bytes after the payload", &connect4, packet(0x10, connect_body(spec) + "x")},
      {"truncated CONNECT", &connect4, packet(0x10, str("MQTT") + bytes({4, 2}))},
      {"requested QoS 3", &subscribe4, subscribe_v4(1, {"a"}, 3)},
      {"reserved option bits", &subscribe4, subscribe_v4(1, {"a"}, 4)},
      {"no filters", &subscribe4, packet(0x82, u16(1))},
      {"subscription identifier 0", &subscribe5, subscribe_v5(1, {"a"}, bytes({2, 0x0B, 0}))},
      {"retain handling 3", &subscribe5, subscribe_v5(1, {"a"}, bytes({0}), 0x30)},
      {"UNSUBSCRIBE with a subscription identifier", &unsubscribe5,
       packet(0xA2, u16(1) + bytes({2, 0x0B, 1}) + str("a"))},
  };
  for (const auto& c : cases) EXPECT_FALSE((*c.reader)(c.data)) << c.why;
  // Every prefix of a valid packet is refused, never read past.
  const auto publish = publish_v5("a/b", "xyz", bytes({2, 0x01, 1}), 1, 4);
  const auto login = connect([](auto& s) { s.will_topic = "w"; s.username = "u"; });
  for (std::size_t n = 0; n < publish.size(); ++n) EXPECT_FALSE(publish5(publish.substr(0, n))) << n;
  for (std::size_t n = 0; n < login.size(); ++n) EXPECT_FALSE(connect4(login.substr(0, n))) << n;
  // A frame shortened inside (its length field says less) is refused as well.
  for (std::size_t cut = 1; cut < 6; ++cut) {
    // The two bytes skipped are the type and a one-byte length, which holds while the body is
    // under 128 bytes. The frame is given a new, correct length, so the header passes and the
    // fault shows only in a field inside: with cut 1, the user name announces 1 byte and has none.
    const auto body = login.substr(2, login.size() - 2 - cut);
    EXPECT_FALSE(connect4(packet(0x10, body))) << cut;
  }
}

TEST(CodecFaults, WritersRefuseWhatCannotBeEncoded) {
  Publish p;
  // A string's length has two bytes on the wire, at most 65,535. Cut to 16 bits, 70,000 would
  // become 4,464 and the rest of the topic would be read as other fields, so the writer must fail
  // instead.
  p.topic = std::string(70'000, 'a');
  EXPECT_FALSE(write_publish(p, Version::V311).has_value());
  Subscribe s;
  s.packet_id = 1;
  s.subscriptions.push_back({std::string(70'000, 'a'), 0});
  EXPECT_FALSE(write_subscribe(s, Version::V311).has_value());
}

}  // namespace
}  // namespace corvane::mqtt_proxy::codec
