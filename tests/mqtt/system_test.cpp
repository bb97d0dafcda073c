// The MQTT system in a real `corvane server`: clients (mosquitto_pub / mosquitto_sub, paho) reach
// the proxy, an interface topic runs its interface, the interface's `mqtt_publish` reaches a
// subscriber, a will on an interface topic reaches its subscribers without running the interface,
// anonymous clients need the switch, the password file admits its user, a silent or
// oversized client loses only its own connection, and Ctrl-C disconnects the clients and winds
// the system down.

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "mqtt/server_support.hpp"
#include "mqtt/mosquitto_subscriber.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"
#include "support/loopback_connect.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Process;
using corvane::testing::TempDir;
using testing::MqttServer;

bool have_mosquitto_clients() {
  return std::system("command -v mosquitto_pub >/dev/null && command -v mosquitto_sub >/dev/null") ==
         0;
}

// A client socket on the loopback port; -1 when nothing listens.
int connect_to(int port) { return corvane::testing::connect_loopback(port); }

bool port_open(int port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether the peer closes the socket within the time (what it sends before is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

// A 3.1.1 CONNECT without login; true when the CONNACK accepts it.
bool mqtt_connect(int fd, std::string_view client_id) {
  std::string body("\x00\x04MQTT\x04\x02\x00\x3c", 10);
  body += static_cast<char>(client_id.size() >> 8);
  body += static_cast<char>(client_id.size() & 0xFF);
  body += client_id;
  std::string packet = "\x10";
  packet += static_cast<char>(body.size());
  packet += body;
  if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char ack[4] = {};
  return ::recv(fd, ack, sizeof ack, MSG_WAITALL) == 4 && ack[0] == 0x20 && ack[3] == 0;
}

// A QoS 0 PUBLISH of `size` payload bytes.
std::string publish_packet(std::string_view topic, std::size_t size) {
  std::string body;
  body += static_cast<char>(topic.size() >> 8);
  body += static_cast<char>(topic.size() & 0xFF);
  body += topic;
  body.append(size, 'x');
  std::string packet = "\x30";
  for (std::size_t length = body.size();;) {
    const auto byte = static_cast<char>(length % 128);
    length /= 128;
    packet += static_cast<char>(byte | (length ? 0x80 : 0));
    if (!length) break;
  }
  return packet + body;
}


class MqttSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_mosquitto_clients()) GTEST_SKIP() << "mosquitto clients are not installed";
  }
  TempDir dir_;
};

TEST_F(MqttSystem, APublishRunsTheInterfaceWhoseMqttPublishReachesASubscriber) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}}});
  ASSERT_TRUE(port_open(server.v4())) << server.process().err() << server.process().out();
  const std::string port = std::to_string(server.v4());
  // Two readings: JSON arrives as published, text as text.
  testing::Subscriber subscriber(dir_.path() / "sub1.out",
                        "-h 127.0.0.1 -p " + port + " -i sub1 -t production/readings/latest -C 2");
  ASSERT_TRUE(subscriber.subscribed()) << subscriber.messages();
  const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + port + " -i pub1 -q 1 -t production/readings/new -m ";
  ASSERT_EQ(std::system((pub + "'{\"celsius\":21.5}'").c_str()), 0);
  ASSERT_EQ(std::system((pub + "'not json'").c_str()), 0);
  const std::string received = subscriber.messages();
  EXPECT_NE(received.find("{\"celsius\":21.5}"), std::string::npos) << received;
  EXPECT_NE(received.find("not json"), std::string::npos) << received;
  EXPECT_EQ(received.find("\"not json\""), std::string::npos) << received;

  // Ctrl-C disconnects a client still connected and winds the system down with its own lines
  // before the process ends.
  const int lingering = connect_to(server.v4());
  ASSERT_TRUE(mqtt_connect(lingering, "lingering"));
  std::this_thread::sleep_for(300ms);
  server.process().signal(SIGINT);
  EXPECT_TRUE(closed_within(lingering, 10s));
  ::close(lingering);
  EXPECT_EQ(server.process().wait(30s), 0);
  const std::string log = server.process().out() + server.process().err();
  EXPECT_NE(log.find("Received Ctrl+C, initiating graceful shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("Disconnecting organization with TCP termination"), std::string::npos) << log;
  EXPECT_NE(log.find("Disconnected client with TCP termination"), std::string::npos) << log;
  EXPECT_NE(log.find("Gracefully disconnected connections"), std::string::npos) << log;
  EXPECT_NE(log.find("Proxy shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("Shutdown complete"), std::string::npos) << log;
}

// A will on an interface's topic reaches the topic's subscribers but runs no interface; a
// client's PUBLISH to the same topic does. One worker runs the interfaces, so a run of the will
// would come before the publish's and be what the interface's subscriber receives first.
TEST_F(MqttSystem, AWillReachesItsSubscribersAndRunsNoInterface) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                   {"CX_MQTT_CONSUMER_WORKERS", "1"}}});
  ASSERT_TRUE(port_open(server.v4())) << server.process().err();
  const std::string port = std::to_string(server.v4());
  testing::Subscriber on_topic(
      dir_.path() / "topic.out",
      "-h 127.0.0.1 -p " + port + " -i on-topic -t production/readings/new -C 1");
  testing::Subscriber ran(dir_.path() / "ran.out",
                          "-h 127.0.0.1 -p " + port + " -i ran -t production/readings/latest -C 1");
  ASSERT_TRUE(on_topic.subscribed()) << on_topic.messages();
  ASSERT_TRUE(ran.subscribed()) << ran.messages();

  // Clean session, a QoS 0 will without retain, keep-alive 60; dropped without a DISCONNECT.
  testing::RawSocket dying(server.v4());
  ASSERT_TRUE(dying.connected());
  const std::string body = testing::mqtt_string("MQTT") + '\x04' + '\x06' +
                           std::string("\x00\x3c", 2) + testing::mqtt_string("dying") +
                           testing::mqtt_string("production/readings/new") +
                           testing::mqtt_string(R"({"farewell":"from-the-will"})");
  ASSERT_TRUE(dying.send(testing::mqtt_packet(0x10, body)));
  const auto connack = dying.read_packet(30s);
  ASSERT_TRUE(connack.has_value());
  ASSERT_EQ(*connack, std::string("\x20\x02\x00\x00", 4));
  dying.close();

  const std::string will = on_topic.messages();
  EXPECT_NE(will.find("from-the-will"), std::string::npos) << will;
  EXPECT_NE(will.find("1.41.6_lwt"), std::string::npos) << will;

  const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + port +
                          " -i pub1 -q 1 -t production/readings/new"
                          " -m '{\"sent\":\"by-a-client\"}'";
  ASSERT_EQ(std::system(pub.c_str()), 0);
  EXPECT_EQ(ran.messages(), "{\"sent\":\"by-a-client\"}\n") << server.log();
}

TEST_F(MqttSystem, AnonymousClientsNeedTheSwitchAndThePasswordFileChecksPasswords) {
  // "s3cret" under bcrypt.
  const std::string hash = testing::capture(
      "/usr/bin/python3 -c \"import crypt; print(crypt.crypt('s3cret', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)), end='')\" 2>/dev/null");
  if (hash.rfind("$2", 0) != 0) GTEST_SKIP() << "no bcrypt hash available: " << hash;
  const auto file = dir_.path() / "passwords";
  std::ofstream(file) << "# users\n0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01:" << hash << "\n";
  MqttServer server(dir_, {.env = {{"CX_MQTT_PASSWORD_FILE", file.string()}}});
  ASSERT_TRUE(port_open(server.v4())) << server.process().err();
  const std::string base = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(server.v4()) +
                           " -t production/readings/new -m x -q 1";
  EXPECT_NE(std::system((base + " -i anon 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system((base + " -i good -u 0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01 -P s3cret").c_str()),
            0);
  EXPECT_NE(std::system(
                (base + " -i bad -u 0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01 -P wrong 2>/dev/null").c_str()),
            0);
  const std::string log = server.process().out() + server.process().err();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
}

TEST_F(MqttSystem, SilentAndOversizedClientsLoseOnlyTheirOwnConnection) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}}});
  ASSERT_TRUE(port_open(server.v4())) << server.process().err();
  const std::string port = std::to_string(server.v4());
  testing::Subscriber subscriber(dir_.path() / "watcher.out",
                        "-h 127.0.0.1 -p " + port + " -i watcher -t 'checks/#' -C 1");
  ASSERT_TRUE(subscriber.subscribed()) << subscriber.messages();

  // Connected and silent: closed once the CONNECT deadline of 3 s has passed.
  const auto start = std::chrono::steady_clock::now();
  const int silent = connect_to(server.v4());
  ASSERT_GE(silent, 0);
  // A 70,000-byte PUBLISH is past the 65,536-byte packet limit.
  const int big = connect_to(server.v4());
  ASSERT_TRUE(mqtt_connect(big, "big"));
  const std::string oversized = publish_packet("checks/big", 70'000);
  ::send(big, oversized.data(), oversized.size(), MSG_NOSIGNAL);
  // Nothing but the fault closes `big` (its keep-alive is a minute), nothing but the deadline
  // `silent`: the bounds only end the waits.
  EXPECT_TRUE(closed_within(big, 30s));
  ::close(big);
  EXPECT_TRUE(closed_within(silent, 30s));
  const auto silent_closed = std::chrono::steady_clock::now() - start;
  std::cout << "the silent client was closed after " << silent_closed / 1ms << " ms\n";
  EXPECT_GE(silent_closed, 2500ms);
  ::close(silent);

  // The other connections go on.
  const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + port + " -i after -t checks/ok -m fine";
  EXPECT_EQ(std::system(pub.c_str()), 0);
  EXPECT_EQ(subscriber.messages(), "fine\n");
}

// A `corvane server` with its MQTT system on free ports; `taken` holds both broker ports when set,
// so that the broker cannot listen at all.
struct BrokerLife {
  explicit BrokerLife(const TempDir& dir, bool taken = false) {
    using corvane::testing::PortHolder;
    PortHolder http, v4, v5, b4, b5;
    std::vector<std::pair<std::string, std::string>> env = {
        {"CX_MQTT_V4_PORT", std::to_string(v4.port())},
        {"CX_MQTT_V5_PORT", std::to_string(v5.port())},
        {"CX_MQTT_V4_BACKEND_PORT", std::to_string(b4.port())},
        {"CX_MQTT_V5_BACKEND_PORT", std::to_string(b5.port())}};
    http.release();
    v4.release();
    v5.release();
    if (taken) {
      held_b4.emplace(std::move(b4));
      held_b5.emplace(std::move(b5));
    } else {
      b4.release();
      b5.release();
    }
    std::filesystem::create_directories(dir.path() / "configs");
    std::ofstream(dir.path() / "configs" / "sensors.yaml") << testing::kSensorsConfig;
    process.emplace(std::vector<std::string>{"server", "--config-dir",
                                             (dir.path() / "configs").string(), "--port",
                                             std::to_string(http.port()), "--metrics-address",
                                             "off"},
                    dir.path(), env);
  }
  // Waits until the log holds `text`.
  bool logged(std::string_view text, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (process->err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<corvane::testing::PortHolder> held_b4, held_b5;
  std::optional<Process> process;
};

// The broker's start as the log tells it: a broker that cannot listen fails the start; a stop
// while the broker settles ends its start-up (the broker, once listening, serves until the
// process ends).
TEST(BrokerLog, StartFailureAndShutdownDuringTheStart) {
  {
    TempDir dir;
    BrokerLife server(dir, true);
    EXPECT_EQ(server.process->wait(), 1) << server.process->err();
    EXPECT_NE(server.process->err().find(
                  R"("level":"ERROR","target":"corvane_agent::arguments","fields":{"message":)"
                  R"("cannot start: the MQTT broker cannot listen on 127.0.0.1:)"),
              std::string::npos)
        << server.process->err();
  }
  {
    TempDir dir;
    BrokerLife server(dir);
    ASSERT_TRUE(server.logged("MQTT waiting for broker to initialize")) << server.process->err();
    server.process->signal(SIGINT);
    EXPECT_EQ(server.process->wait(), 0) << server.process->err();
    const std::string log = server.process->err();
    EXPECT_NE(log.find(R"("level":"INFO","target":"corvane_mqtt","fields":{"message":)"
                       R"("Backend broker shutting down"})"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("MQTT broker startup complete"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace corvane::mqtt
