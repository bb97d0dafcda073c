// The MQTT system of a real `corvane server --address 127.0.0.1` against hostile clients: frames
// that announce 256 MiB on the proxy's port, the broker's port and /mqtt are closed from their
// header; silent sockets and a flood of connections with random user names delay nobody's
// CONNACK; the proxy listens only where the server's address says; a SUBSCRIBE over the
// per-connection cap is answered. Also: a port of the MQTT system taken by another program fails
// the start, and the connection monitor and the stop log their scans.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using testing::MqttServer;
using testing::RawSocket;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSuccessConnack{"\x20\x02\x00\x00", 4};

std::string random_uuid() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const auto a = random();
  const auto b = random();
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%012llx",
                static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16) & 0xFFFF,
                static_cast<unsigned>(a) & 0xFFF, static_cast<unsigned>(b >> 48) & 0xFFF,
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

// How long a CONNECT through `port` waits for its CONNACK; nothing when none came within 10 s.
std::optional<std::chrono::milliseconds> connack_delay(int port, std::string_view client_id) {
  const auto start = Clock::now();
  RawSocket client(port);
  if (!client.connected() || !client.send(testing::mqtt_connect(client_id))) return std::nullopt;
  auto ack = client.read_packet(10s);
  if (!ack || *ack != kSuccessConnack) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// One server for the suite: anonymous clients admitted, the organization limit out of the way,
// two subscriptions per connection.
class MqttHostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::vector<std::pair<std::string, std::string>> env = {
        {"CX_MQTT_ALLOW_ANONYMOUS", "1"},
        {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"},
        {"CORVANE__RT_MAX_SUBS_PER_CONN", "2"}};
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps a quarantine of freed blocks (256 MiB) resident, which the peak-memory
    // checks would count as the server's own.
    const char* options = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS",
                     std::string(options ? options : "") + ":quarantine_size_mb=0");
#endif
    server_ = new MqttServer(*dir_, {.env = std::move(env), .args = {"--address", "127.0.0.1"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(RawSocket(server_->v4()).connected()) << server_->log();
  }
  static TempDir* dir_;
  static MqttServer* server_;
};
TempDir* MqttHostileInput::dir_ = nullptr;
MqttServer* MqttHostileInput::server_ = nullptr;

TEST_F(MqttHostileInput, FramesAnnouncingMoreThanTheLimitAreClosedFromTheirHeader) {
  // Header and protocol name of a CONNECT announcing 268,435,455 bytes, and of a PUBLISH.
  const std::string huge_connect = std::string("\x10\xFF\xFF\xFF\x7F\x00\x04MQTT\x04\x02\x00\x3c", 14);
  const std::string huge_publish = std::string("\x30\xFF\xFF\xFF\x7F\x00\x01t", 8);
  const std::string filler(60 * 1024, 'x');
  struct Case {
    std::string name;
    int port;
    bool after_connect;
  };
  const std::vector<Case> cases = {
      {"proxy, first packet", server_->v4(), false},
      {"proxy, after the CONNECT", server_->v4(), true},
      {"broker, first packet", server_->backend_v4(), false},
      {"broker, after the CONNECT", server_->backend_v4(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connected = std::chrono::steady_clock::now();
    RawSocket client(c.port);
    ASSERT_TRUE(client.connected());
    if (c.after_connect) {
      ASSERT_TRUE(client.send(testing::mqtt_connect("big-" + std::to_string(c.port))));
      ASSERT_EQ(client.read_packet(), kSuccessConnack);
    }
    // At most 64 KiB go out; what the server does not read any more is refused by the socket.
    (void)client.send((c.after_connect ? huge_publish : huge_connect) + filler);
    // Without the 256 MiB. Before a CONNECT was answered, before the CONNECT deadline of 3 s
    // after the connection opened, which would close it too; after it, nothing else closes it
    // (the keep-alive is a minute), so the bound only ends the wait.
    if (c.after_connect) {
      EXPECT_TRUE(client.closed_within(30s));
    } else {
      EXPECT_TRUE(client.closed_within(3s));
      EXPECT_LT(std::chrono::steady_clock::now() - connected, 2900ms) << "closed by the deadline";
    }
  }
  // MQTT over WebSocket: the same two, through the server's /mqtt route.
  for (const std::string which : {"connect", "publish"}) {
    SCOPED_TRACE("/mqtt, " + which);
    const std::string command = "/usr/bin/python3 " + (testing::tests_dir() / "ws_peer.py").string() +
                                " " + std::to_string(server_->http()) + " " + which;
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // The server is still there for everybody else.
  EXPECT_TRUE(connack_delay(server_->v4(), "after-big").has_value());
}

TEST_F(MqttHostileInput, SilentSocketsDelayNoRealClient) {
  std::vector<RawSocket> silent;
  for (int i = 0; i < 300; ++i) silent.emplace_back(server_->v4());
  for (int i = 0; i < 300; ++i) silent.emplace_back(server_->backend_v4());
  std::this_thread::sleep_for(200ms);  // all of them accepted by now
  const auto through_proxy = connack_delay(server_->v4(), "real-proxy");
  const auto at_broker = connack_delay(server_->backend_v4(), "real-broker");
  ASSERT_TRUE(through_proxy.has_value());
  ASSERT_TRUE(at_broker.has_value());
  std::cout << "CONNACK with 300 silent sockets on each port: through the proxy "
            << through_proxy->count() << " ms, at the broker " << at_broker->count() << " ms\n";
  // Well inside the CONNECT deadline of 3 s (the figure is for the report, not the test).
  EXPECT_LT(*through_proxy, 1500ms);
  EXPECT_LT(*at_broker, 1500ms);
}

TEST_F(MqttHostileInput, AFloodWithRandomUserNamesLocksNobodyOut) {
  std::atomic<bool> flooding = true;
  std::vector<RawSocket> flood;
  std::thread flooder([&] {
    // 20 connections a second, each with a user name of its own and no password, all held.
    for (int i = 0; flooding && i < 160; ++i) {
      RawSocket s(server_->v4());
      (void)s.send(testing::mqtt_connect("flood-" + std::to_string(i), 4, random_uuid()));
      flood.push_back(std::move(s));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 14; ++i) {
    std::this_thread::sleep_for(500ms);
    auto delay = connack_delay(server_->v4(), "honest-" + std::to_string(i));
    ASSERT_TRUE(delay.has_value()) << "an honest client got no CONNACK during the flood";
    delays.push_back(*delay);
  }
  flooding = false;
  flooder.join();
  flood.clear();
  const auto after = connack_delay(server_->v4(), "honest-after");
  ASSERT_TRUE(after.has_value());
  const auto worst = *std::max_element(delays.begin(), delays.end());
  std::cout << "CONNACK during a flood of 20 connections/s: at most " << worst.count()
            << " ms; right after it " << after->count() << " ms\n";
  EXPECT_LT(worst, 1500ms);
  EXPECT_LT(*after, 1500ms);
}

TEST_F(MqttHostileInput, TheProxyListensOnlyWhereTheServerAddressSays) {
  // Every 127/8 address is the loopback interface: a listener on 0.0.0.0 answers on 127.0.0.2.
  EXPECT_FALSE(RawSocket(server_->v4(), "127.0.0.2").connected());
  EXPECT_FALSE(RawSocket(server_->v5(), "127.0.0.2").connected());
  EXPECT_TRUE(RawSocket(server_->v5(), "127.0.0.1").connected());
}

TEST_F(MqttHostileInput, ASubscribeOverTheCapIsAnsweredWithAFailure) {
  struct Case {
    int level;
    int port;
    std::string suback;  // for the SUBSCRIBE of three filters over a cap of two
  };
  const std::vector<Case> cases = {
      {4, server_->v4(), std::string("\x90\x05\x00\x07\x80\x80\x80", 7)},
      {5, server_->v5(), std::string("\x90\x06\x00\x07\x00\x97\x97\x97", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("MQTT level " + std::to_string(c.level));
    RawSocket client(c.port);
    ASSERT_TRUE(client.send(testing::mqtt_connect("capped", c.level)));
    auto connack = client.read_packet();
    ASSERT_TRUE(connack.has_value());
    std::string body("\x00\x07", 2);
    if (c.level == 5) body += '\0';
    for (auto filter : {"c/1", "c/2", "c/3"}) body += testing::mqtt_string(filter) + '\x01';
    ASSERT_TRUE(client.send(testing::mqtt_packet(0x82, body)));
    EXPECT_EQ(client.read_packet(3s), c.suback);
  }
}

// Packets the standard says to close on, through the proxy and at the broker in both layouts: a
// PUBLISH with QoS 3, a PINGREQ with a remaining length, and fixed-header flags other than 0b0010
// on SUBSCRIBE, UNSUBSCRIBE and PUBREL. The connection closes (an MQTT 5 one after a DISCONNECT
// with reason 0x81), where before the packet was answered and the connection kept; the same
// packets well formed keep it.
TEST_F(MqttHostileInput, PacketsTheStandardClosesOnCloseTheConnection) {
  struct Listener {
    std::string name;
    int port;
    int level;
  };
  const Listener listeners[] = {{"proxy 3.1.1", server_->v4(), 4},
                                {"broker 3.1.1", server_->backend_v4(), 4},
                                {"proxy 5", server_->v5(), 5},
                                {"broker 5", server_->backend_v5(), 5}};
  struct Case {
    std::string name;
    std::uint8_t first;
    std::string body_v4;
    std::string body_v5;
    bool closes;
  };
  const std::string topic = testing::mqtt_string("t");
  const std::string id("\x00\x07", 2);
  const Case cases[] = {
      {"PUBLISH with QoS 3", 0x36, topic + id + "hi", topic + id + '\0' + "hi", true},
      {"PINGREQ with a payload", 0xC0, std::string(1, '\0'), std::string(1, '\0'), true},
      {"SUBSCRIBE with flags 0", 0x80, id + topic + '\0', id + '\0' + topic + '\0', true},
      {"UNSUBSCRIBE with flags 0", 0xA0, id + topic, id + '\0' + topic, true},
      {"PUBREL with flags 0", 0x60, id, id, true},
      {"PUBLISH with QoS 1", 0x32, topic + id + "hi", topic + id + '\0' + "hi", false},
      {"PINGREQ", 0xC0, "", "", false},
      {"SUBSCRIBE", 0x82, id + topic + '\0', id + '\0' + topic + '\0', false},
      {"UNSUBSCRIBE", 0xA2, id + topic, id + '\0' + topic, false},
      {"PUBREL", 0x62, id, id, false},
  };
  for (const auto& listener : listeners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(listener.name + ": " + c.name);
      RawSocket client(listener.port);
      ASSERT_TRUE(client.send(testing::mqtt_connect("strict", listener.level)));
      auto connack = client.read_packet();
      ASSERT_TRUE(connack && connack->size() >= 4 && (*connack)[0] == '\x20' &&
                  (*connack)[3] == '\0');
      ASSERT_TRUE(
          client.send(testing::mqtt_packet(c.first, listener.level == 4 ? c.body_v4 : c.body_v5)));
      if (!c.closes) {
        // Answered (PUBACK, PINGRESP, SUBACK, UNSUBACK, PUBCOMP), then still open for a PINGREQ.
        EXPECT_TRUE(client.read_packet(30s).has_value());
        ASSERT_TRUE(client.send(std::string("\xC0\x00", 2)));
        EXPECT_EQ(client.read_packet(30s), std::string("\xD0\x00", 2));
        continue;
      }
      // After the CONNACK nothing but the fault closes it within a minute.
      EXPECT_TRUE(client.closed_within(30s));
      if (listener.level == 5) {
        auto disconnect = client.read_packet(0ms);
        ASSERT_TRUE(disconnect.has_value());
        EXPECT_EQ(static_cast<std::uint8_t>((*disconnect)[0]), 0xE0);
        EXPECT_EQ(static_cast<std::uint8_t>(disconnect->at(2)), 0x81);
      } else {
        EXPECT_EQ(client.received(), "");
      }
    }
  }
}

// A variable byte integer of MQTT 5 (section 1.5.5).
std::string varint(std::size_t n) {
  std::string out;
  do {
    out += static_cast<char>((n % 128) | (n >= 128 ? 0x80 : 0));
    n /= 128;
  } while (n > 0);
  return out;
}

// MQTT 5 properties are read out of their packet, so they are bounded by its bound: user
// properties that take a PUBLISH past 64 KiB are disconnected with 0x95 (packet too large), a
// property length past the end of its packet with 0x81 (malformed), through the proxy and at the
// broker; a PUBLISH of 13,000 empty user properties within the bound is acknowledged, and a
// CONNECT whose user properties pass its 16 KiB is closed unanswered. A hundred of each leave the
// server's peak memory less than 100 MB higher.
TEST_F(MqttHostileInput, PropertiesAreBoundedByTheirPacket) {
  const std::string topic = testing::mqtt_string("t");
  const std::string id("\x00\x07", 2);
  const auto publish = [&](const std::string& properties) {
    return testing::mqtt_packet(0x32, topic + id + varint(properties.size()) + properties + "hi");
  };
  const std::string large = '\x26' + testing::mqtt_string("n") +
                            testing::mqtt_string(std::string(40'000, 'v'));
  std::string empty;
  for (int i = 0; i < 13'000; ++i) empty += std::string("\x26\0\0\0\0", 5);
  const std::string past_packet =
      testing::mqtt_packet(0x32, topic + id + varint(1000) + "\x01\x01");
  struct Case {
    std::string name;
    std::string packet;
    int answer;  // the DISCONNECT reason, or 0x40 for the PUBACK
  };
  const Case cases[] = {
      {"user properties past 64 KiB", publish(large + large), 0x95},
      {"a property length past the packet", past_packet, 0x81},
      {"13,000 empty user properties", publish(empty), 0x40},
  };
  const long peak_before = corvane::testing::status_kb(server_->process().pid(), "VmHWM");
  for (const int port : {server_->v5(), server_->backend_v5()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(port == server_->v5() ? "proxy: " : "broker: ") + c.name);
      for (int i = 0; i < 100; ++i) {
        RawSocket client(port);
        ASSERT_TRUE(client.send(testing::mqtt_connect("props-" + std::to_string(i), 5)));
        auto connack = client.read_packet();
        ASSERT_TRUE(connack && connack->size() >= 4 && (*connack)[0] == '\x20' &&
                    (*connack)[3] == '\0');
        (void)client.send(c.packet);
        auto answer = client.read_packet(30s);
        ASSERT_TRUE(answer.has_value());
        if (c.answer == 0x40) {
          EXPECT_EQ(static_cast<std::uint8_t>((*answer)[0]), 0x40);
          continue;
        }
        EXPECT_EQ(static_cast<std::uint8_t>((*answer)[0]), 0xE0);
        EXPECT_EQ(static_cast<std::uint8_t>(answer->at(2)), c.answer);
        EXPECT_TRUE(client.closed_within(30s));
      }
    }
  }
  std::string connect =
      testing::mqtt_string("MQTT") + '\x05' + '\x02' + std::string("\x00\x3c", 2);
  const std::string properties = '\x26' + testing::mqtt_string("n") +
                                 testing::mqtt_string(std::string(20'000, 'v'));
  connect += varint(properties.size()) + properties + testing::mqtt_string("big");
  for (const int port : {server_->v5(), server_->backend_v5()}) {
    RawSocket client(port);
    (void)client.send(testing::mqtt_packet(0x10, connect));
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_EQ(client.received().find('\x20'), std::string::npos);
  }
  const long growth_kb =
      corvane::testing::status_kb(server_->process().pid(), "VmHWM") - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

// MQTT 5 section 4.12: the broker supports no extended authentication, so a CONNECT that names an
// authentication method (property 0x15) is answered with CONNACK 0x8C (bad authentication
// method) and closed, through the proxy and at the broker.
TEST_F(MqttHostileInput, AnAuthenticationMethodIsRefusedWithBadAuthenticationMethod) {
  std::string body = testing::mqtt_string("MQTT") + '\x05' + '\x02' + std::string("\x00\x3c", 2);
  const std::string properties = '\x15' + testing::mqtt_string("SCRAM-SHA-1");
  body += static_cast<char>(properties.size()) + properties + testing::mqtt_string("scram");
  for (const int port : {server_->v5(), server_->backend_v5()}) {
    SCOPED_TRACE(port == server_->v5() ? "proxy" : "broker");
    RawSocket client(port);
    ASSERT_TRUE(client.send(testing::mqtt_packet(0x10, body)));
    auto connack = client.read_packet();
    ASSERT_TRUE(connack.has_value());
    ASSERT_GE(connack->size(), 4u);
    EXPECT_EQ((*connack)[0], '\x20');
    EXPECT_EQ(static_cast<std::uint8_t>((*connack)[3]), 0x8C);
    EXPECT_TRUE(client.closed_within(30s));
  }
}

// The Receive Maximum property of an MQTT 5 CONNACK; 65,535 when it offers none.
std::uint32_t offered_receive_maximum(std::string_view connack) {
  // Fixed header (2 bytes below 128), flags, reason code, property length, properties.
  if (connack.size() < 5) return 0;
  std::size_t at = 5;
  const std::size_t end = std::min<std::size_t>(connack.size(), 5 + static_cast<std::uint8_t>(connack[4]));
  auto number = [&](std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes && at < end; ++i) value = value << 8 | static_cast<std::uint8_t>(connack[at++]);
    return value;
  };
  while (at < end) {
    const auto id = static_cast<std::uint8_t>(connack[at++]);
    if (id == 0x21) return number(2);
    if (id == 0x22 || id == 0x13) {
      number(2);
    } else if (id == 0x27 || id == 0x11) {
      number(4);
    } else if (id == 0x12) {
      at += number(2);
    } else {
      return 0;  // a property this reader does not walk
    }
  }
  return 65'535;
}

// MQTT 5 section 4.9: a client that sends more QoS 2 PUBLISH packets than the Receive Maximum of
// its CONNACK without their PUBREL (so without PUBCOMP) is disconnected with reason 0x93, at the
// broker and through the proxy. Before, every one of them was answered and the connection kept.
TEST_F(MqttHostileInput, PublishesPastTheReceiveMaximumAreDisconnectedWith0x93) {
  for (const int port : {server_->backend_v5(), server_->v5()}) {
    SCOPED_TRACE(port == server_->v5() ? "proxy" : "broker");
    RawSocket client(port);
    ASSERT_TRUE(client.send(testing::mqtt_connect("flow", 5)));
    auto connack = client.read_packet();
    ASSERT_TRUE(connack && connack->size() >= 5 && (*connack)[3] == '\0');
    const auto receive_maximum = offered_receive_maximum(*connack);
    ASSERT_GT(receive_maximum, 0u);
    ASSERT_LT(receive_maximum, 1000u) << "a Receive Maximum this test would take long to pass";
    std::string burst;
    for (std::uint32_t id = 1; id <= receive_maximum + 1; ++id) {
      const std::string packet_id{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
      burst += testing::mqtt_packet(0x34, testing::mqtt_string("flow/t") + packet_id + '\0' + "m");
    }
    ASSERT_TRUE(client.send(burst));
    std::uint32_t pubrecs = 0;
    std::optional<std::string> last;
    while (auto packet = client.read_packet(5s)) {
      last = packet;
      if (static_cast<std::uint8_t>((*packet)[0]) == 0x50) ++pubrecs;
      if (static_cast<std::uint8_t>((*packet)[0]) == 0xE0) break;
    }
    EXPECT_EQ(pubrecs, receive_maximum);
    ASSERT_TRUE(last && last->size() >= 3) << "no DISCONNECT";
    EXPECT_EQ(static_cast<std::uint8_t>((*last)[0]), 0xE0);
    EXPECT_EQ(static_cast<std::uint8_t>((*last)[2]), 0x93);
    EXPECT_TRUE(client.closed_within(30s));
  }
  // Within the window, each PUBREL makes room again: the same number and one more, released as
  // they go, keep the connection.
  RawSocket client(server_->backend_v5());
  ASSERT_TRUE(client.send(testing::mqtt_connect("flow-released", 5)));
  auto connack = client.read_packet();
  ASSERT_TRUE(connack.has_value());
  const auto receive_maximum = offered_receive_maximum(*connack);
  for (std::uint32_t id = 1; id <= receive_maximum + 1; ++id) {
    const std::string packet_id{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
    ASSERT_TRUE(client.send(
        testing::mqtt_packet(0x34, testing::mqtt_string("flow/t") + packet_id + '\0' + "m")));
    auto pubrec = client.read_packet(3s);
    ASSERT_TRUE(pubrec && static_cast<std::uint8_t>((*pubrec)[0]) == 0x50) << id;
    ASSERT_TRUE(client.send(testing::mqtt_packet(0x62, packet_id)));
    auto pubcomp = client.read_packet(3s);
    ASSERT_TRUE(pubcomp && static_cast<std::uint8_t>((*pubcomp)[0]) == 0x70) << id;
  }
}

// ---- servers of their own ----

// With organization namespaces a filter outside the organization (a global "$" topic, the
// reserved "$cx") is refused, and the client is told so for each filter: 0x80 in 3.1.1, 0x87 (not
// authorized) in MQTT 5, while the filters beside it are still subscribed. Before, the whole
// SUBSCRIBE was dropped and the client waited for its SUBACK for ever.
TEST(MqttNamespacedSubscribe, RefusedFiltersAreAnsweredAndTheOthersSubscribed) {
  TempDir dir;
  MqttServer server(dir, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                  {"CX_MQTT_ORG_NAMESPACING", "1"}}});
  const std::string accepted = testing::mqtt_string("production/readings/new");
  struct Case {
    std::string name;
    int port;
    int level;
    std::string body;    // the SUBSCRIBE's, after its packet identifier
    std::string suback;  // the whole answer
  };
  const std::string none("\0", 1);
  const Case cases[] = {
      {"3.1.1, $SYS alone", server.v4(), 4, testing::mqtt_string("$SYS/#") + '\x01',
       std::string("\x90\x03\x00\x07\x80", 5)},
      {"5, $SYS alone", server.v5(), 5, none + testing::mqtt_string("$SYS/#") + '\x01',
       std::string("\x90\x04\x00\x07\x00\x87", 6)},
      {"3.1.1, beside a topic of the organization", server.v4(), 4,
       testing::mqtt_string("$SYS/#") + '\x01' + accepted + '\x01' +
           testing::mqtt_string("$cx/x") + '\x01',
       std::string("\x90\x05\x00\x07\x80\x01\x80", 7)},
      {"5, beside a topic of the organization", server.v5(), 5,
       none + accepted + '\x01' + testing::mqtt_string("$SYS/broker/load") + '\x01',
       std::string("\x90\x05\x00\x07\x00\x01\x87", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client(c.port);
    ASSERT_TRUE(client.send(testing::mqtt_connect("ns-" + std::to_string(c.port), c.level)));
    auto connack = client.read_packet();
    ASSERT_TRUE(connack.has_value()) << server.log();
    ASSERT_TRUE(client.send(testing::mqtt_packet(0x82, std::string("\x00\x07", 2) + c.body)));
    EXPECT_EQ(client.read_packet(3s), c.suback);
    if (c.suback.size() == 7) {
      // The accepted filter is in force: a publish to it arrives.
      RawSocket publisher(server.v4());
      ASSERT_TRUE(publisher.send(testing::mqtt_connect("ns-publisher")));
      ASSERT_TRUE(publisher.read_packet().has_value());
      ASSERT_TRUE(publisher.send(testing::mqtt_packet(
          0x30, testing::mqtt_string("production/readings/new") + R"({"celsius":1})")));
      auto delivered = client.read_packet(3s);
      ASSERT_TRUE(delivered.has_value());
      EXPECT_EQ(static_cast<std::uint8_t>((*delivered)[0]) & 0xF0, 0x30);
      EXPECT_NE(delivered->find(R"({"celsius":1})"), std::string::npos);
    }
  }
}

class MqttStartAndStop : public ::testing::Test {
 protected:
  TempDir dir_;
};

// A listener the node cannot bind ends the start with status 1 and one ERROR naming the address,
// the system's reason and the settings of the ports, as a taken HTTP port does: the proxy would
// otherwise leave its clients of that version unserved, and link those it serves to whatever
// program holds a broker port.
TEST_F(MqttStartAndStop, AnMqttPortTakenByAnotherProgramFailsTheStart) {
  struct Case {
    std::string_view taken;
    bool broker;
    bool v5;
  };
  const Case cases[] = {{"CX_MQTT_V4_PORT", false, false},
                        {"CX_MQTT_V5_PORT", false, true},
                        {"CX_MQTT_V4_BACKEND_PORT", true, false},
                        {"CX_MQTT_V5_BACKEND_PORT", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    TempDir dir;
    MqttServer server(dir, {.args = {"--address", "127.0.0.1"}, .taken = std::string(c.taken)});
    EXPECT_EQ(server.process().wait(30s), 1) << server.log();
    const int v4 = c.broker ? server.backend_v4() : server.v4();
    const int v5 = c.broker ? server.backend_v5() : server.v5();
    const std::string suffix = c.broker ? "_BACKEND_PORT" : "_PORT";
    const std::string message = std::string("cannot start: the MQTT ") +
                                (c.broker ? "broker" : "proxy") + " cannot listen on 127.0.0.1:" +
                                std::to_string(c.v5 ? v5 : v4) + ": Address already in use (" +
                                "CX_MQTT_V4" + suffix + " is " + std::to_string(v4) +
                                ", CX_MQTT_V5" + suffix + " " + std::to_string(v5) + ")";
    const auto failed = testing::log_records(server.log(), message);
    ASSERT_EQ(failed.size(), 1u) << message << "\n" << server.log();
    EXPECT_EQ(failed[0].at("level"), "ERROR");
  }
}

using testing::log_records;

// Under a descriptor limit of 1,024, 451 anonymous clients through the proxy (three descriptors
// each) took every descriptor, and HTTP health timed out. The MQTT listeners now hold at most their
// part of the descriptor budget, a quarter of the limit (85 connections): the clients past it are
// closed at once, with one warning, HTTP health answers while the others are held, and once they
// leave new MQTT clients come in again.
TEST_F(MqttStartAndStop, MqttClientsLeaveTheHttpListenerItsDescriptors) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"},
                                   {"CORVANE_WORKER_THREADS", "4"}},
                           .in_child = testing::descriptor_limit(1024)});
  ASSERT_TRUE(connack_delay(server.v4(), "first").has_value()) << server.log();
  std::vector<RawSocket> clients;
  for (int i = 0; i < 451; ++i) {
    clients.emplace_back(server.v4());
    (void)clients.back().send(testing::mqtt_connect("held-" + std::to_string(i)));
  }
  // All of them held (their CONNACK or their close still unread), HTTP health answers, each time.
  std::this_thread::sleep_for(1s);
  int healthy = 0;
  for (int i = 0; i < 10; ++i) {
    const auto health =
        corvane::testing::http_request(server.http(), "GET", "/livez", {}, {}, 1s);
    healthy += health.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(healthy, 10) << server.log();
  std::size_t admitted = 0, closed = 0;
  for (auto& client : clients) {
    if (client.read_packet(30s) == kSuccessConnack) {
      ++admitted;
    } else if (client.closed_within(30s)) {
      ++closed;
    }
  }
  // The start-up's probes and the first client may still hold a place for a moment.
  EXPECT_LE(admitted, 85u);
  EXPECT_GE(admitted, 75u);
  EXPECT_EQ(admitted + closed, clients.size());
  const auto log = server.log();
  EXPECT_EQ(log_records(log, "MQTT connection limit reached: new connections are closed until "
                             "some end (a quarter of the descriptor limit, three descriptors "
                             "each)")
                .size(),
            1u)
      << log;

  clients.clear();
  std::optional<std::chrono::milliseconds> again;
  for (auto until = Clock::now() + 10s; !again && Clock::now() < until;) {
    again = connack_delay(server.v4(), "after");
  }
  EXPECT_TRUE(again.has_value());
}


// Under a descriptor limit of 1,024 the listeners' share is 255 descriptors. Silent sockets,
// which hold one each, used to hold a whole connection's three until they timed out, so a third
// as many of them closed every client past them at once, one that sent its CONNECT at once too. Admission
// now goes by what has arrived: silent sockets from five addresses, more than the share holds,
// give way, the oldest first, and every client that sends its CONNECT gets its CONNACK while HTTP
// health keeps answering.
TEST_F(MqttStartAndStop, SilentSocketsAtTheDescriptorCapGiveWayToClientsThatSendTheirConnect) {
  // This process holds the silent sockets itself.
  testing::allow_own_descriptors(4096);
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"},
                                   {"CORVANE_WORKER_THREADS", "4"}},
                           .in_child = testing::descriptor_limit(1024)});
  ASSERT_TRUE(connack_delay(server.v4(), "first").has_value()) << server.log();
  std::vector<RawSocket> silent;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    for (int i = 0; i < 120; ++i) {
      silent.emplace_back(server.v4(), "127.0.0.1", source);
      ASSERT_TRUE(silent.back().connected()) << source;
    }
    // In batches the listener's backlog (128) holds: a connect past a full backlog waits for
    // its SYN to be sent again a second later, and the first silent sockets would reach their
    // 3 s before the last were accepted.
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);  // all of them accepted by now
  std::vector<RawSocket> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back(server.v4());
    ASSERT_TRUE(clients.back().send(testing::mqtt_connect("honest-" + std::to_string(i))));
  }
  int answered = 0;
  for (auto& client : clients) answered += client.read_packet(5s) == kSuccessConnack ? 1 : 0;
  EXPECT_EQ(answered, 24) << server.log();
  const auto health = corvane::testing::http_request(server.http(), "GET", "/livez", {}, {}, 2s);
  EXPECT_EQ(health.status, 200);
  // The share was reached: silent sockets gave their descriptors up (to silent newcomers and to
  // the clients' broker links; how many depends on how many reached their 3 s first).
  const auto log = server.log();
  const bool gave_way = !log_records(log, "MQTT client without CONNECT pushed out by newer "
                                          "connections — closing connection")
                             .empty();
#if defined(__SANITIZE_ADDRESS__)
  // Sanitized, the accept loop can be slow enough that the first silent sockets reach their 3 s
  // before the last are accepted: the share is then never full and nothing needs to give way.
  if (!gave_way) {
    EXPECT_FALSE(
        log_records(log, "MQTT client sent no whole CONNECT in time — closing connection").empty())
        << log;
    return;
  }
#endif
  EXPECT_TRUE(gave_way) << log;
}

TEST_F(MqttStartAndStop, TheMonitorAndTheStopLogTheirScans) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}, {"CORVANE_LOG_LVL", "TRACE"}}});
  RawSocket client(server.v4());
  ASSERT_TRUE(client.send(testing::mqtt_connect("counted")));
  ASSERT_EQ(client.read_packet(), kSuccessConnack);
  server.process().signal(SIGINT);
  EXPECT_TRUE(client.closed_within(5s));
  EXPECT_EQ(server.process().wait(30s), 0);
  const auto log = server.log();

  // The monitor's first cycle runs at start: nothing connected yet.
  const auto stats = log_records(log, "Generated global MQTT stats");
  ASSERT_FALSE(stats.empty()) << log;
  EXPECT_EQ(stats[0].at("level"), "TRACE");
  EXPECT_EQ(stats[0].at("target"), "corvane_mqtt::mqtt_connection_manager");
  const auto& counts = stats[0].at("fields").as_object();
  EXPECT_EQ(counts.at("total_connections"), 0);
  EXPECT_EQ(counts.at("total_organizations"), 0);
  EXPECT_EQ(counts.at("total_messages"), 0);

  // The summaries: the monitor's at start, and the stop's, which names what it disconnects (the
  // client, and the server-readiness probes of the test harness if they are still registered).
  const auto summaries = log_records(log, "MQTT generated connection summaries");
  ASSERT_GE(summaries.size(), 2u) << log;
  EXPECT_EQ(summaries.front().at("level"), "DEBUG");
  EXPECT_EQ(summaries.front().at("target"), "corvane_mqtt::mqtt_connection_manager");
  const auto& last = summaries.back().at("fields").as_object();
  const auto disconnecting = log_records(log, "Disconnecting connections for organization");
  std::int64_t connections = 0;
  for (const auto& r : disconnecting) {
    connections += r.at("fields").at("connection_count").to_number<std::int64_t>();
  }
  EXPECT_GE(connections, 1);
  EXPECT_EQ(last.at("total_connections"), connections);
  EXPECT_EQ(last.at("total_organizations"), static_cast<std::int64_t>(disconnecting.size()));
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace corvane::mqtt
