// The MQTT side's shared structures with two owners, through a running `corvane server` with
// organization namespaces: organization B logs in with its password, while clients without
// credentials (some naming B as their user) and silent sockets flood. Each probe checks that B's
// outcome is what it was. The login checks' probe has a server of its own, whose user's hash
// costs a few hundred milliseconds to check.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "mqtt/login_flood.hpp"
#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "owner_shares.hpp"
#include "program/process_support.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using mqtt::testing::MqttServer;
using mqtt::testing::mqtt_packet;
using mqtt::testing::mqtt_string;
using mqtt::testing::RawSocket;

constexpr std::string_view kSuccessConnack{"\x20\x02\x00\x00", 4};
constexpr const char* kOrgB = "4b1e6d2c-8a3f-4c5b-9e7d-0f1a2b3c4d5e";
constexpr const char* kPassword = "b-password";

// A 3.1.1 CONNECT with a user name and password (clean, keep-alive 60).
std::string login_connect(std::string_view client_id, std::string_view user,
                          std::string_view password) {
  std::string body = mqtt_string("MQTT") + '\x04' + '\xC2' + std::string("\x00\x3c", 2);
  body += mqtt_string(client_id) + mqtt_string(user) + mqtt_string(password);
  return mqtt_packet(0x10, body);
}

std::string publish(std::string_view topic, std::string_view payload, bool retain = false) {
  return mqtt_packet(retain ? 0x31 : 0x30, mqtt_string(topic) + std::string(payload));
}

std::string subscribe(std::string_view filter) {
  return mqtt_packet(0x82, std::string("\x00\x01", 2) + mqtt_string(filter) + '\0');
}

// A server with namespaces, clients without credentials admitted, and B in its password file;
// nothing when no bcrypt hash can be made here.
struct NamespacedServer {
  TempDir dir;
  std::optional<MqttServer> server;

  using Env = std::vector<std::pair<std::string, std::string>>;
  explicit NamespacedServer(Env env, std::function<void()> in_child = {},
                            std::string_view configuration = {}) {
    if (!configuration.empty()) {
      std::filesystem::create_directories(dir.path() / "configs");
      std::ofstream(dir.path() / "configs" / "extra.yaml") << configuration;
    }
    const std::string hash = mqtt::testing::capture(
        "/usr/bin/python3 -c \"import crypt; print(crypt.crypt('" + std::string(kPassword) +
        "', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)), end='')\" 2>/dev/null");
    if (hash.rfind("$2", 0) != 0) {
      ADD_FAILURE() << "no bcrypt hash available for the password file: " << hash;
      return;
    }
    const auto file = dir.path() / "passwords";
    std::ofstream(file) << kOrgB << ":" << hash << "\n";
    env.emplace_back("CX_MQTT_ORG_NAMESPACING", "1");
    env.emplace_back("CX_MQTT_ALLOW_ANONYMOUS", "1");
    env.emplace_back("CX_MQTT_PASSWORD_FILE", file.string());
    server.emplace(dir, mqtt::testing::MqttServerOptions{.env = std::move(env),
                                                         .in_child = std::move(in_child)});
  }
  explicit operator bool() const { return server.has_value(); }
  MqttServer& operator*() { return *server; }
  MqttServer* operator->() { return &*server; }
};

// B's own client, logged in; nothing (with a failure) when its CONNACK did not come.
std::optional<RawSocket> b_client(MqttServer& server, std::string_view client_id,
                                  const char* source = nullptr) {
  RawSocket client(server.v4(), "127.0.0.1", source);
  if (!client.connected() || !client.send(login_connect(client_id, kOrgB, kPassword))) {
    ADD_FAILURE() << "B's client could not connect";
    return std::nullopt;
  }
  auto connack = client.read_packet(10s);
  if (connack != kSuccessConnack) {
    ADD_FAILURE() << "B's client " << client_id << " got no CONNACK\n" << server.log();
    return std::nullopt;
  }
  return client;
}

// A client without credentials that names B as its user, from `source`.
std::optional<RawSocket> anonymous_as_b(MqttServer& server, std::string_view client_id,
                                        const char* source) {
  RawSocket client(server.v4(), "127.0.0.1", source);
  if (!client.send(mqtt::testing::mqtt_connect(client_id, 4, kOrgB))) return std::nullopt;
  if (client.read_packet(5s) != kSuccessConnack) return std::nullopt;
  return client;
}

// The JSON log records of one message whose `client_id` field is the one given.
std::size_t records_of(const std::string& log, std::string_view message, std::string_view client) {
  std::size_t n = 0;
  for (const auto& record : mqtt::testing::log_records(log, message)) {
    const auto* id = record.at("fields").as_object().if_contains("client_id");
    if (id && id->is_string() && std::string_view(id->as_string()) == client) ++n;
  }
  return n;
}

CORVANE_OWNER_SHARE_PROBE(mqtt_connections, "MQTT connections per owner") {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "3"}});
  if (!server) return;
  // One address without credentials, naming B, takes its own three and is refused past them.
  std::vector<RawSocket> flood;
  for (int i = 0; i < 6; ++i) {
    if (auto client = anonymous_as_b(*server, "flood-" + std::to_string(i), "127.0.0.2")) {
      flood.push_back(std::move(*client));
    }
  }
  EXPECT_EQ(flood.size(), 3u);
  // B's own client, and a client without credentials from another address, are admitted.
  EXPECT_TRUE(b_client(*server, "b-own"));
  EXPECT_TRUE(anonymous_as_b(*server, "elsewhere", "127.0.0.3"))
      << "a client without credentials was refused for another address's connections";
}

CORVANE_OWNER_SHARE_PROBE(mqtt_descriptors, "MQTT listener descriptors") {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"},
                           {"CX_MQTT_MAX_PENDING_PER_ADDRESS", "1024"}},
                          mqtt::testing::descriptor_limit(1024));
  if (!server) return;
  mqtt::testing::allow_own_descriptors(4096);
  // More silent sockets from one address than the listeners' 255 descriptors.
  std::vector<RawSocket> silent;
  for (int i = 0; i < 600; ++i) silent.emplace_back(server->v4(), "127.0.0.2", "127.0.0.2");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(b_client(*server, "b-at-the-share", "127.0.0.3"));
}

CORVANE_OWNER_SHARE_PROBE(mqtt_pending, "MQTT connections awaiting CONNECT") {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100000"}});
  if (!server) return;
  // B's client opens its connection and takes a moment before its CONNECT, while one address
  // opens far more silent sockets than its bound of 128.
  RawSocket b(server->v4(), "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(b.connected());
  std::vector<RawSocket> silent;
  for (int i = 0; i < 300; ++i) silent.emplace_back(server->v4(), "127.0.0.2", "127.0.0.2");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(b.send(login_connect("b-slow", kOrgB, kPassword)));
  EXPECT_EQ(b.read_packet(10s), kSuccessConnack) << server->log();
}

// With a cap of 20 topics and 5 retained topics per owner, a client without credentials naming
// B publishes (retained) to 40 topics of B's public interface: they count under its address. B's
// own publishes still reach the interface pipeline, and its retained message stays retained.
// Before, they counted under B: B's publish was over the topic cap, its retained one lost its flag.
constexpr std::string_view kOverCap =
    "MQTT publish over rate/topic cap — delivered to subscribers, pipeline + mesh skipped";

// One address floods wrong passwords through the proxy (bcrypt at cost 12, a few hundred
// milliseconds a check); another address's right login still has its turn and succeeds. Had it
// waited behind the flood it would have been answered unchecked (server busy) past its wait bound.
CORVANE_OWNER_SHARE_PROBE(mqtt_login_checks, "MQTT login checks") {
  namespace flood = mqtt::testing;
  const auto hash = transform_formats::bcrypt_hash(flood::kPassword, 12);
  ASSERT_TRUE(hash) << hash.error();
  TempDir dir;
  std::ofstream(dir.path() / "passwords") << flood::kUser << ':' << *hash << '\n';
  mqtt::testing::allow_own_descriptors(4096);
  MqttServer server(dir, {.env = {{"CX_MQTT_PASSWORD_FILE", (dir.path() / "passwords").string()},
                                  {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"}}});
  flood::WrongPasswordFlood wrong(server.v4());
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 3; ++i) {
    const auto delay = flood::right_login_delay(server.v4(), "other-" + std::to_string(i));
    ASSERT_TRUE(delay.has_value()) << "the other address's right login got no success CONNACK";
  }
}

CORVANE_OWNER_SHARE_PROBE(realtime_channels_in_use, "Realtime channels and MQTT topics in use") {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100"},
                           {"CORVANE__RT_MAX_TOPICS", "20"}});
  if (!server) return;
  auto flood = anonymous_as_b(*server, "topic-flood", "127.0.0.2");
  ASSERT_TRUE(flood);
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += publish("production/readings/t" + std::to_string(i), "{}");
  ASSERT_TRUE(flood->send(burst));
  auto b = b_client(*server, "b-publisher");
  ASSERT_TRUE(b);
  // Its PINGRESP comes after the flood and B's publish are handled.
  ASSERT_TRUE(flood->send(std::string("\xC0\x00", 2)));
  ASSERT_TRUE(flood->read_packet(5s).has_value());
  ASSERT_TRUE(b->send(publish("production/readings/new", R"({"celsius":20})") +
                  std::string("\xC0\x00", 2)));
  ASSERT_TRUE(b->read_packet(5s).has_value());
  const auto log = server->log();
  EXPECT_GT(records_of(log, kOverCap, "topic-flood"), 0u) << log;
  EXPECT_EQ(records_of(log, kOverCap, "b-publisher"), 0u) << log;
}

CORVANE_OWNER_SHARE_PROBE(retained_channels, "Retained channels and topics") {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100"},
                           {"CORVANE__RT_MAX_RETAINED", "5"}});
  if (!server) return;
  auto flood = anonymous_as_b(*server, "retain-flood", "127.0.0.2");
  ASSERT_TRUE(flood);
  std::string burst;
  for (int i = 0; i < 10; ++i) {
    burst += publish("production/readings/r" + std::to_string(i), "{}", true);
  }
  ASSERT_TRUE(flood->send(burst + std::string("\xC0\x00", 2)));
  ASSERT_TRUE(flood->read_packet(5s).has_value());
  auto b = b_client(*server, "b-retainer");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(publish("production/readings/kept", R"({"on":true})", true) +
                  std::string("\xC0\x00", 2)));
  ASSERT_TRUE(b->read_packet(5s).has_value());
  auto later = b_client(*server, "b-later");
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->send(subscribe("production/readings/kept")));
  ASSERT_TRUE(later->read_packet(5s).has_value());  // SUBACK
  auto retained = later->read_packet(3s);
  ASSERT_TRUE(retained.has_value()) << "B's retained message was not kept\n" << server->log();
  EXPECT_EQ(static_cast<std::uint8_t>((*retained)[0]), 0x31);
}

constexpr std::string_view kIngestConfig = R"(name: ingest
interfaces:
  slow:
    mqtt: go
    public: true
    actions:
      - name: Wait
        delay: "60s"
  fast:
    mqtt: go
    public: true
    actions:
      - name: Republish
        mqtt_publish:
          topics: production/fast/done
          qos: 0
)";

// A client without credentials naming B floods an interface whose runs take a minute: it holds
// its own share of the intake and its own permits, the rest of its publishes wait on its own
// connection, and B's publish runs its interface at once. Before, its messages, filed under B,
// took B's permits and the workers waiting for them, filled the shared intake, and B's publish
// waited behind them.
CORVANE_OWNER_SHARE_PROBE(mqtt_ingest, "MQTT ingest intake and workers") {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100"},
                                                {"CX_MQTT_CONSUMER_WORKERS", "4"},
                                                {"CX_MQTT_CONSUMER_INTAKE_CAPACITY", "8"},
                                                {"CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG", "2"}},
                          {}, kIngestConfig);
  if (!server) return;
  auto watcher = b_client(*server, "b-watcher");
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->send(subscribe("production/fast/done")));
  ASSERT_TRUE(watcher->read_packet(5s).has_value());  // SUBACK
  auto flood = anonymous_as_b(*server, "slow-flood", "127.0.0.2");
  ASSERT_TRUE(flood);
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += publish("production/slow/go", "{}");
  ASSERT_TRUE(flood->send(burst));
  std::this_thread::sleep_for(500ms);  // the flood is in, as far as it gets
  auto b = b_client(*server, "b-fast");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->send(publish("production/fast/go", R"({"n":1})")));
  // Well inside the minute the flood's runs take.
  auto done = watcher->read_packet(20s);
  ASSERT_TRUE(done.has_value()) << "B's publish did not run its interface beside the flood\n"
                                << server->log();
  EXPECT_NE(done->find("production/fast/done"), std::string::npos);
}

// A 3.1.1 CONNECT naming B as its user, with a password when given, clean or persistent.
std::string connect_as_b(std::string_view client_id, std::optional<std::string_view> password,
                         bool clean) {
  const char flags = static_cast<char>(0x80 | (password ? 0x40 : 0) | (clean ? 0x02 : 0));
  std::string body = mqtt_string("MQTT") + '\x04' + flags + std::string("\x00\x3c", 2);
  body += mqtt_string(client_id) + mqtt_string(kOrgB);
  if (password) body += mqtt_string(*password);
  return mqtt_packet(0x10, body);
}

constexpr std::string_view kGuardedConfig = R"(name: guarded
interfaces:
  secret:
    mqtt: go
    actions:
      - name: Tell
        mqtt_publish:
          topics: production/told/done
          qos: 0
)";

// Clients that claim B's organization and fail to log in, with B's own client identifier, file
// nothing under B: B's live persistent client stays connected with its session, the packets
// sent behind a refused CONNECT run none of B's interfaces, and the refused logins take none of
// B's connections. A client without a password under B's identifier gets a session of its own.
// Before, the proxy filed a login under B before the broker checked it: the refused client shut
// B's client down (its key replaced B's), its PUBLISH ran B's interface, its connection counted
// under B's limit until it ended, and the client without a password took B's session over.
TEST(MqttOwners, FailedLoginsFileNothingUnderTheOrganization) {
  NamespacedServer server(NamespacedServer::Env{{"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "2"}}, {},
                          kGuardedConfig);
  if (!server) return;
  RawSocket device(server->v4(), "127.0.0.1");
  ASSERT_TRUE(device.send(connect_as_b("dev-1", kPassword, false)));
  ASSERT_EQ(device.read_packet(10s), kSuccessConnack) << server->log();
  ASSERT_TRUE(device.send(subscribe("production/told/done")));
  ASSERT_TRUE(device.read_packet(5s).has_value());  // SUBACK

  // Two refused logins from one address, the first with a PUBLISH to B's interface behind its
  // CONNECT; both keep their sockets open.
  std::vector<RawSocket> refused;
  for (const char* id : {"dev-1", "dev-2"}) {
    RawSocket attacker(server->v4(), "127.0.0.1", "127.0.0.2");
    std::string bytes = connect_as_b(id, "wrong-password", true);
    if (std::string_view(id) == "dev-1") bytes += publish("production/secret/go", "{}");
    ASSERT_TRUE(attacker.send(bytes));
    const auto answer = attacker.read_packet(10s);
    ASSERT_TRUE(answer.has_value()) << server->log();
    EXPECT_NE(*answer, kSuccessConnack);
    refused.push_back(std::move(attacker));
  }
  // B's second device still has its place beside the first.
  auto second = b_client(*server, "dev-3");
  EXPECT_TRUE(second) << "B's login was refused beside failed logins claiming B";

  // A client without a password under B's identifier, asking for the persistent session.
  RawSocket stranger(server->v4(), "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(stranger.send(connect_as_b("dev-1", std::nullopt, false)));
  const auto stranger_connack = stranger.read_packet(10s);
  ASSERT_TRUE(stranger_connack.has_value()) << server->log();
  EXPECT_EQ(*stranger_connack, kSuccessConnack) << "it was given B's session";

  // B's device is still connected, and nothing ran for the refused PUBLISH.
  ASSERT_TRUE(device.send(std::string("\xC0\x00", 2)));
  const auto pong = device.read_packet(5s);
  ASSERT_TRUE(pong.has_value()) << "B's client was shut down\n" << server->log();
  EXPECT_EQ(*pong, std::string("\xD0\x00", 2)) << "B's client got a message of the refused login";
  EXPECT_FALSE(device.read_packet(1500ms).has_value());
  // B's own publish runs the interface, and B's device gets its message.
  if (second) {
    ASSERT_TRUE(second->send(publish("production/secret/go", "{}")));
    const auto told = device.read_packet(10s);
    ASSERT_TRUE(told.has_value()) << server->log();
    EXPECT_NE(told->find("production/told/done"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::testing
