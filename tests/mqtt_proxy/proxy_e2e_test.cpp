// The proxy end to end: clients on loopback sockets (and mosquitto_pub) talk through the proxy's
// listeners to a backend broker, with organization namespacing on. Every case runs against two
// backends: the mosquitto broker that scripts/services/mosquitto.sh starts, and our own broker
// (one listener per protocol level, each user confined to its namespace, as the MQTT system
// starts it). An observer connected straight to the broker sees what the proxy lets through.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/integration_config.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/support.hpp"
#include "mqtt_proxy/connection.hpp"
#include "mqtt_proxy/listeners.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/services.hpp"
#include "mqtt_proxy/settings.hpp"
#include "realtime/discovery.hpp"
#include "support.hpp"
#include "support/loopback_server.hpp"
#include "support/service_env.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace testing;
namespace asio = boost::asio;
using asio::ip::tcp;

// ---- a blocking MQTT client on a raw socket ----

struct Message {
  std::string topic;
  std::string payload;
  bool operator==(const Message&) const = default;
};

// The MQTT tests' blocking socket client, with the expectations of these tests on connecting and
// sending, and the PUBLISH packets read as messages.
class RawClient : public mqtt::testing::RawSocket {
 public:
  explicit RawClient(std::uint16_t port) : RawSocket(port) { EXPECT_TRUE(connected()); }

  void send(std::string_view bytes) { EXPECT_TRUE(RawSocket::send(bytes)); }

  // Every PUBLISH (QoS 0) that arrives within the time, other packets skipped.
  std::vector<Message> messages(std::chrono::milliseconds limit, bool v5) {
    std::vector<Message> out;
    read_until(std::chrono::steady_clock::now() + limit, SIZE_MAX, v5, out);
    return out;
  }

  // The PUBLISH packets (QoS 0) that arrive until `count` came (or 30 s passed, a bound that only
  // ends the wait), and any more that follow within `quiet` (a fixed wait for what should not
  // come). Prints how long they took.
  std::vector<Message> messages(std::size_t count, std::chrono::milliseconds quiet, bool v5) {
    std::vector<Message> out;
    const auto start = std::chrono::steady_clock::now();
    read_until(start + std::chrono::seconds(30), count, v5, out);
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << out.size() << " of " << count << " messages after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, then " << quiet.count() << " ms for more\n";
    for (auto& m : messages(quiet, v5)) out.push_back(std::move(m));
    return out;
  }

 private:
  // Adds the PUBLISH packets that arrive before `end` to `out`, until it holds `count`.
  void read_until(std::chrono::steady_clock::time_point end, std::size_t count, bool v5,
                  std::vector<Message>& out) {
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      auto packet = read_packet(left);
      if (!packet) return;
      if ((static_cast<std::uint8_t>((*packet)[0]) & 0xF0) != 0x30) continue;
      out.push_back(read_publish(*packet, v5));
    }
  }

  static std::size_t header_size(std::string_view data, std::size_t& length) {
    length = 0;
    for (std::size_t i = 1; i < data.size() && i <= 4; ++i) {
      length |= static_cast<std::size_t>(static_cast<std::uint8_t>(data[i]) & 0x7F) << (7 * (i - 1));
      if ((static_cast<std::uint8_t>(data[i]) & 0x80) == 0) return i + 1;
    }
    return 0;
  }
  static Message read_publish(std::string_view packet, bool v5) {
    std::size_t length = 0;
    std::size_t pos = header_size(packet, length);
    const std::size_t topic_size = (static_cast<std::uint8_t>(packet[pos]) << 8) |
                                   static_cast<std::uint8_t>(packet[pos + 1]);
    Message m;
    m.topic = std::string(packet.substr(pos + 2, topic_size));
    pos += 2 + topic_size;
    if ((static_cast<std::uint8_t>(packet[0]) & 0x06) != 0) pos += 2;
    if (v5) {
      std::size_t properties = 0;
      const auto size = header_size(packet.substr(pos - 1), properties) - 1;
      pos += size + properties;
    }
    m.payload = std::string(packet.substr(pos));
    return m;
  }
};

// A CONNECT as `spec` describes it, answered with a CONNACK whose reason is success.
std::unique_ptr<RawClient> connect_client(std::uint16_t port, ConnectSpec spec) {
  auto client = std::make_unique<RawClient>(port);
  client->send(connect_packet(spec));
  auto connack = client->read_packet();
  EXPECT_TRUE(connack.has_value()) << spec.client_id << " got no CONNACK";
  if (connack) {
    EXPECT_EQ(static_cast<std::uint8_t>((*connack)[0]), 0x20);
    EXPECT_EQ(static_cast<std::uint8_t>((*connack)[3]), 0x00) << spec.client_id;
  }
  return client;
}

ConnectSpec login(std::string client_id, std::string_view org, bool v5 = false) {
  ConnectSpec spec;
  spec.client_id = std::move(client_id);
  spec.username = std::string(org);
  spec.password = "secret";
  if (v5) {
    spec.level = 5;
    spec.v5_layout = true;
  }
  return spec;
}

// Subscribes and waits for the SUBACK; its first reason code.
int subscribe(RawClient& client, int packet_id, std::initializer_list<std::string_view> filters,
              bool v5 = false) {
  client.send(v5 ? subscribe_v5(packet_id, filters) : subscribe_v4(packet_id, filters));
  auto suback = client.read_packet();
  EXPECT_TRUE(suback.has_value()) << "no SUBACK for " << *filters.begin();
  if (!suback) return -1;
  EXPECT_EQ(static_cast<std::uint8_t>((*suback)[0]), 0x90);
  return static_cast<std::uint8_t>((*suback)[v5 ? 5 : 4]);
}

// ---- the backend and the proxy ----

// Where the proxy's listeners forward: a port per protocol level (mosquitto takes both on one).
struct Backend {
  std::string host;
  std::uint16_t v4_port = 0;
  std::uint16_t v5_port = 0;
  // Our broker admits only its internal clients to every topic.
  bool ours = false;
};

std::pair<std::string, std::uint16_t> split_authority(const std::string& authority) {
  const auto colon = authority.rfind(':');
  return {authority.substr(0, colon),
          static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)))};
}

// Our broker as the self-hosted MQTT system runs it with namespacing on: every client confined
// to its user name's namespace; logins with the password "secret" and anonymous ones admitted.
std::shared_ptr<mqtt::Broker> start_our_broker() {
  mqtt::BrokerSettings settings;
  settings.v4_port = 0;
  settings.v5_port = 0;
  settings.confine_to_username = true;
  mqtt::AuthCallback auth = [](mqtt::LoginAttempt a) -> asio::awaitable<mqtt::LoginVerdict> {
    const bool ok = a.password.empty() || a.password == "secret";
    co_return ok ? mqtt::LoginVerdict::Admitted : mqtt::LoginVerdict::Refused;
  };
  settings.v4_auth = auth;
  settings.v5_auth = auth;
  auto broker = mqtt::Broker::start(corvane::testing::test_runtime().io_context().get_executor(),
                                    std::move(settings));
  EXPECT_TRUE(broker.has_value()) << (broker ? "" : broker.error());
  return broker ? *broker : nullptr;
}

// One listener of the proxy on a free loopback port, stopped when the object goes.
class ProxyListener {
 public:
  ProxyListener(const Backend& backend, MqttProtocolVersion protocol,
                std::uint64_t max_connections = 3) {
    ListenerSettings settings;
    settings.backend_host = backend.host;
    settings.backend_port =
        protocol == MqttProtocolVersion::V5 ? backend.v5_port : backend.v4_port;
    settings.max_connections_per_org = max_connections;
    settings.protocol = protocol;
    auto executor = corvane::testing::test_runtime().io_context().get_executor();
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(executor,
                   run_proxy_listener(std::move(acceptor), settings, shutdown_.make_wait()),
                   [done = done_](std::exception_ptr) { done->fire(); });
  }
  ~ProxyListener() {
    shutdown_.notify_all();
    auto wait = done_->wait();
    run(std::move(wait));
  }
  std::uint16_t port() const { return port_; }

 private:
  Notification shutdown_;
  std::shared_ptr<realtime::CloseSignal> done_ = std::make_shared<realtime::CloseSignal>();
  std::uint16_t port_ = 0;
};

class ProxyEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "ours") {
      our_broker_ = start_our_broker();
      ASSERT_TRUE(our_broker_);
      broker_ = Backend{"127.0.0.1", our_broker_->v4_port(), our_broker_->v5_port(), true};
    } else {
      auto broker = corvane::testing::service_env("CORVANE_TEST_MQTT_BROKER");
      if (!broker) {
        if (corvane::testing::test_services_required()) {
          FAIL() << "CORVANE_TEST_MQTT_BROKER is not set: scripts/services/mosquitto.sh did not "
                    "provide it";
        }
        GTEST_SKIP() << "no CORVANE_TEST_MQTT_BROKER: run scripts/test.sh "
                        "(scripts/services/mosquitto.sh)";
      }
      const auto [host, port] = split_authority(*broker);
      broker_ = Backend{host, port, port, false};
    }
    set_org_namespacing_enabled(true);
    set_proxy_services({});
    LogLines::get().clear();
  }
  void TearDown() override {
    // Connections outlive their listener: wait until every one accepted has finished, so that
    // none is still running when the process ends.
    const auto end = std::chrono::steady_clock::now() + 10s;
    auto& log = LogLines::get();
    while (std::chrono::steady_clock::now() < end &&
           log.events("Connection finished").size() <
               log.events("Accepted new MQTT connection").size()) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(50ms);
    set_proxy_services({});
    set_org_namespacing_enabled(false);
    if (our_broker_) our_broker_->stop();
  }

  // A client straight to the broker that may use every topic.
  std::unique_ptr<RawClient> connect_observer() {
    if (!broker_.ours) return connect_client(broker_.v4_port, login("observer", kOrgA));
    ConnectSpec spec;
    spec.client_id = "__cx_internal_consumer-observer";
    spec.username = "__cx_internal_consumer";
    spec.password = internal_client_password();
    return connect_client(broker_.v4_port, spec);
  }

  Backend broker_;
  std::shared_ptr<mqtt::Broker> our_broker_;
};

// ---- tenancy ----

TEST_P(ProxyEndToEnd, OrganizationsReachOnlyTheirOwnTopics) {
  ProxyListener v4(broker_, MqttProtocolVersion::V4);
  ProxyListener v5(broker_, MqttProtocolVersion::V5);

  // Straight to the broker: every topic, the global ones included.
  auto observer = connect_observer();
  EXPECT_EQ(subscribe(*observer, 1, {"#", "$foo/#"}), 0);

  auto a = connect_client(v4.port(), login("a-sub", kOrgA));
  EXPECT_EQ(subscribe(*a, 1, {"#"}), 0);
  auto b = connect_client(v5.port(), login("b-sub", kOrgB, true));
  EXPECT_EQ(subscribe(*b, 1, {"#"}, true), 0);

  // B's SUBSCRIBE on a global "$" topic is refused (0x87, not authorized), its PUBLISH dropped.
  b->send(subscribe_v5(2, {"$foo/#"}));
  EXPECT_EQ(b->read_packet(), bytes({0x90, 0x04, 0x00, 0x02, 0x00, 0x87}));
  b->send(publish_v5("$foo/x", "global-from-b"));
  // Beside refused filters the others still reach the broker, and the broker's SUBACK comes back
  // with every filter's code in the client's order.
  for (const bool level5 : {false, true}) {
    auto mixed = connect_client(level5 ? v5.port() : v4.port(), login("b-mixed", kOrgB, level5));
    if (level5) {
      mixed->send(subscribe_v5(4, {"mixed/t", "$SYS/#"}, std::string_view("\0", 1), 1));
      EXPECT_EQ(mixed->read_packet(), bytes({0x90, 0x05, 0x00, 0x04, 0x00, 0x01, 0x87}));
    } else {
      mixed->send(subscribe_v4(3, {"$SYS/#", "mixed/t", "$cx/x", "mixed/u"}, 1));
      EXPECT_EQ(mixed->read_packet(), bytes({0x90, 0x06, 0x00, 0x03, 0x80, 0x01, 0x80, 0x01}));
    }
    mixed->close();
  }

  // A will naming A's topic lands in B's namespace, enriched.
  {
    auto spec = login("b-will", kOrgB);
    spec.will_topic = "shared/t";
    spec.will_payload = "will-b";
    auto willing = connect_client(v4.port(), spec);
    willing->close();
  }
  // A will naming a global topic closes the connection before the broker sees it.
  {
    auto spec = login("b-global-will", kOrgB);
    spec.will_topic = "$foo/w";
    RawClient willing(v4.port());
    willing.send(connect_packet(spec));
    EXPECT_TRUE(willing.closed_within(3s));
    EXPECT_TRUE(willing.received().empty());
  }
  // An MQTT 5 SUBSCRIBE to "#" on the 3.1.1 listener, after a level-4 or level-5 CONNECT.
  {
    auto c = connect_client(v4.port(), login("b-v5-sub", kOrgB));
    c->send(subscribe_v5(7, {"#"}));
    EXPECT_TRUE(c->closed_within(30s));
    EXPECT_TRUE(c->received().empty());
    RawClient d(v4.port());
    d.send(connect_packet(login("b-v5-connect", kOrgB, true)) + subscribe_v5(8, {"#"}));
    EXPECT_TRUE(d.closed_within(3s));
    EXPECT_TRUE(d.received().empty());
  }

  // A real client of B, and A itself, publish to the same topic text.
  const std::string cli = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(v5.port()) +
                          " -V mqttv5 -i b-cli -u " + std::string(kOrgB) +
                          " -P secret -t shared/t -m from-b";
  ASSERT_EQ(std::system(cli.c_str()), 0);
  auto pub = connect_client(v4.port(), login("a-pub", kOrgA));
  pub->send(publish_v4("shared/t", "from-a"));

  EXPECT_EQ(a->messages(1, 500ms, false), (std::vector<Message>{{"shared/t", "from-a"}}));
  const auto seen_by_b = b->messages(2, 500ms, true);
  ASSERT_EQ(seen_by_b.size(), 2u);
  std::vector<std::string> b_payloads;
  for (const auto& m : seen_by_b) {
    EXPECT_EQ(m.topic, "shared/t");
    b_payloads.push_back(m.payload);
  }
  std::sort(b_payloads.begin(), b_payloads.end());
  EXPECT_EQ(b_payloads[0], "from-b");
  const auto will = boost::json::parse(b_payloads[1]).as_object();
  EXPECT_EQ(will.at("payload"), "will-b");
  EXPECT_EQ(will.at("proxy_version"), "1.41.6_lwt");
  EXPECT_EQ(will.at("org_uuid"), boost::json::value(std::string(kOrgB)));

  // In the broker everything lies under one organization or the other (other tests may
  // publish beside this one, in organizations of their own).
  // Read until this test's three came (30 s at the most), then 300 ms more for any other.
  std::size_t ours = 0;
  const auto take_observed = [&](const std::vector<Message>& seen) {
    for (const auto& m : seen) {
      EXPECT_FALSE(m.topic.starts_with("$")) << m.topic;
      if (m.topic.find("shared/t") != std::string::npos) {
        ++ours;
        EXPECT_TRUE(m.topic == std::string(kOrgA) + "/shared/t" ||
                    m.topic == std::string(kOrgB) + "/shared/t")
            << m.topic;
      }
    }
  };
  const auto observing = std::chrono::steady_clock::now();
  while (ours < 3 && std::chrono::steady_clock::now() - observing < 30s) {
    take_observed(observer->messages(1, 0ms, false));
  }
  take_observed(observer->messages(300ms, false));
  EXPECT_EQ(ours, 3u);
  EXPECT_EQ(LogLines::get().events("rejected client PUBLISH to a global $ topic (dropped)").size(),
            1u);
}

// ---- the per-organization limit ----

TEST_P(ProxyEndToEnd, LimitRefusesWithTheVersionsConnackBeforeTheBackend) {
  ProxyListener v4(broker_, MqttProtocolVersion::V4, 2);
  ProxyListener v5(broker_, MqttProtocolVersion::V5, 2);
  const std::string org = "3b241101-e2bb-4255-8caf-4136c566a962";

  // Anonymous clients of the organization fill their own limit, not the logged-in one.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    ConnectSpec anonymous;
    anonymous.client_id = "anon-" + std::to_string(i);
    anonymous.username = org;
    held.push_back(connect_client(v4.port(), anonymous));
  }
  held.push_back(connect_client(v4.port(), login("in-1", org)));
  held.push_back(connect_client(v5.port(), login("in-2", org, true)));
  EXPECT_EQ(organization_connection_count(org, true), 2u);
  EXPECT_EQ(organization_connection_count(org, false), 2u);

  const auto backend_connections = [] {
    return LogLines::get().events("Successfully connected to backend").size();
  };
  const auto before = backend_connections();
  struct Case {
    std::uint16_t port;
    ConnectSpec spec;
    std::string refusal;
  };
  ConnectSpec anonymous;
  anonymous.client_id = "anon-3";
  anonymous.username = org;
  const std::vector<Case> cases = {
      {v4.port(), login("in-3", org), std::string(kRefusalConnackV4)},
      {v5.port(), login("in-4", org, true), std::string(kRefusalConnackV5)},
      {v4.port(), anonymous, std::string(kRefusalConnackV4)},
  };
  for (const auto& c : cases) {
    RawClient refused(c.port);
    refused.send(connect_packet(c.spec));
    EXPECT_TRUE(refused.closed_within(3s)) << c.spec.client_id;
    EXPECT_EQ(refused.received(), c.refusal) << c.spec.client_id;
  }
  EXPECT_EQ(backend_connections(), before);
  EXPECT_EQ(LogLines::get()
                .events("MQTT connection limit exceeded — sending CONNACK rejection")
                .size(),
            3u);
}

// ---- anonymous clients and subscribe authorizers ----

std::shared_ptr<const config::IntegrationConfig> config_from(std::string_view text) {
  auto value = boost::json::parse(text);
  auto config = config::deserialize_integration_config_from_value(value);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

// "production/orders/..." is public and checked by "authz", which allows only the topic
// "production/orders/allowed" (and fails with 403 otherwise); "production/slow/..." is checked
// by an authorizer that waits for `slow_url`; "production/private/..." is not public.
std::shared_ptr<const config::IntegrationConfig> authorizer_config(const std::string& slow_url) {
  return config_from(R"({"name":"cfg","interfaces":{
      "orders":{"public":true,"subscribe_authorizer":"authz",
                "actions":[{"name":"a","json_output":1}]},
      "slow":{"public":true,"subscribe_authorizer":"wait",
              "actions":[{"name":"a","json_output":1}]},
      "private":{"actions":[{"name":"a","json_output":1}]},
      "authz":{"actions":[{"name":"check",
          "json_output":{"topic":"a|body::topic|","channel":"a|body::channel|",
                         "method":"a|request::method|","path":"a|request::path|"},
          "assert":{"tests":[{"value":"topic","is_equal_to":"production/orders/allowed"},
                             {"value":"channel","is_equal_to":"production/orders/allowed"},
                             {"value":"method","is_equal_to":"SUBSCRIBE"},
                             {"value":"path","is_equal_to":"authz"}],
                    "http_code_on_error":403}}]},
      "wait":{"actions":[{"name":"pause","http":{"url":")" + slow_url + R"("}}]}}})");
}

TEST_P(ProxyEndToEnd, AnonymousClientsReachPublicTopicsAndAuthorizersDecide) {
  // Answers after 6 s, past the authorizers' 5 s.
  corvane::testing::FakeServer slow(
      [](const corvane::testing::SeenRequest&, corvane::testing::Connection& connection) {
        std::this_thread::sleep_for(6s);
        connection.reply(200, "{}");
      });
  const auto config = authorizer_config(slow.url("/pause"));
  ProxyServices services;
  services.subscription_allowed = [config](std::string, InterfaceTopic topic)
      -> asio::awaitable<std::optional<SubscriptionTarget>> {
    if (!config->interfaces.contains(topic.interface_name)) co_return std::nullopt;
    co_return SubscriptionTarget{topic.interface_name, config};
  };
  set_proxy_services(std::move(services));
  ProxyListener v4(broker_, MqttProtocolVersion::V4);
  const std::string org = "9f1c3e52-3f7e-4b8e-a0de-5c1a8c2b7d10";

  ConnectSpec spec;
  spec.client_id = "anon-sub";
  spec.username = org;
  auto anonymous = connect_client(v4.port(), spec);
  EXPECT_EQ(subscribe(*anonymous, 1, {"production/orders/allowed"}), 0);
  // A wildcard that could match a topic outside the public interfaces: a failure SUBACK.
  EXPECT_EQ(subscribe(*anonymous, 2, {"#"}), 0x80);
  EXPECT_EQ(subscribe(*anonymous, 3, {"+/+/allowed"}), 0x80);
  // A non-public interface topic: refused with a failure SUBACK.
  EXPECT_EQ(subscribe(*anonymous, 4, {"production/private/x"}), 0x80);

  // The authorizer answering 403, and one past the 5 s limit: failure SUBACKs.
  auto member = connect_client(v4.port(), login("member", org));
  EXPECT_EQ(subscribe(*member, 5, {"production/orders/denied"}), 0x80);
  const auto start = std::chrono::steady_clock::now();
  member->send(subscribe_v4(6, {"production/slow/x"}) + subscribe_v4(7, {"plain/topic"}));
  // The next SUBSCRIBE waits for the verdict on the slow one, which is answered first.
  // The authorizer answers "allowed" at 6 s: a failure SUBACK is the time limit's.
  auto answer = member->read_packet(30s);
  ASSERT_TRUE(answer.has_value());
  const auto verdict_after = std::chrono::steady_clock::now() - start;
  std::cout << "the slow verdict came after " << verdict_after / 1ms << " ms\n";
  EXPECT_GE(verdict_after, 4500ms);
  EXPECT_EQ(*answer, bytes({0x90, 0x03, 0x00, 0x06, 0x80}));
  EXPECT_EQ(member->read_packet(30s), bytes({0x90, 0x03, 0x00, 0x07, 0x00}));
  EXPECT_EQ(LogLines::get()
                .events("mqtt subscribe authorizer timed out; denying subscribe (fail-closed)")
                .size(),
            1u);

  // Publishes: the anonymous client's to a non-public topic is dropped; the member's to the
  // allowed, the denied and the private topic reach only the allowed subscription.
  anonymous->send(publish_v4("production/private/x", "anon-private"));
  member->send(publish_v4("production/orders/allowed", "ok") +
               publish_v4("production/orders/denied", "no") +
               publish_v4("production/private/x", "private"));
  EXPECT_EQ(anonymous->messages(1, 500ms, false),
            (std::vector<Message>{{"production/orders/allowed", "ok"}}));
  // Nothing may reach the member: a fixed wait, after the anonymous client's message came.
  EXPECT_EQ(member->messages(200ms, false), std::vector<Message>{}) << "in the 200 ms waited";
}

// ---- enrichment, the rate limit and the mesh ----

TEST_P(ProxyEndToEnd, InterfacePublishesPastTheRateWaitAndStillReachTheIntakeAndTheMesh) {
  realtime::testing::MeshPeer peer;
  ScopedEnv env{{"CORVANE__RT_MAX_PUBLISH_RATE", "1"},
                {"CORVANE__WS_MESH_TOKEN", "mesh-secret"},
                {"CORVANE__WS_MESH_PEERS", peer.authority()}};
  run(realtime::refresh_mesh_peers());
  auto intake = std::make_shared<IngestIntake>(16);
  ProxyServices services;
  services.ingest_intake = intake;
  set_proxy_services(std::move(services));
  ProxyListener v4(broker_, MqttProtocolVersion::V4);
  const std::string org = "5d7a1c9e-8b2f-4e6a-9c3d-1f0e2b4a6c8d";

  auto sub = connect_client(v4.port(), login("sub", org));
  EXPECT_EQ(subscribe(*sub, 1, {"production/#"}), 0);
  auto pub = connect_client(v4.port(), login("pub", org));
  // One read, three publishes: the burst of a rate of 1 takes the first; the others wait for
  // their tokens, a second each, and then go everywhere the first went.
  pub->send(publish_v4("production/orders/created", R"({"id":1})") +
            publish_v4("production/orders/created", R"({"id":2})") +
            publish_v4("production/orders/created", R"({"id":3})"));

  EXPECT_EQ(sub->messages(3, 500ms, false),
            (std::vector<Message>{{"production/orders/created", R"({"id":1})"},
                                  {"production/orders/created", R"({"id":2})"},
                                  {"production/orders/created", R"({"id":3})"}}));
  std::vector<IngestItem> items;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       items.size() < 3 && std::chrono::steady_clock::now() < until;) {
    if (auto item = intake->try_receive()) {
      items.push_back(std::move(*item));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(items.size(), 3u);
  EXPECT_FALSE(intake->try_receive().has_value());
  const auto& item = items.front();
  EXPECT_EQ(item.client_id, "pub");
  EXPECT_EQ(item.topic, "production/orders/created");
  const auto record = boost::json::parse(item.payload).as_object();
  const std::string enriched_at(record.at("enriched_at").as_string());
  EXPECT_TRUE(std::regex_match(
      enriched_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << enriched_at;
  EXPECT_EQ(item.payload, R"({"client_id":"pub","org_uuid":")" + org +
                              R"(","protocol":"MQTT v4","payload":{"id":1},)"
                              R"("topic":"production/orders/created","enriched_at":")" +
                              enriched_at + R"(","proxy_version":"1.41.6"})");
  for (std::size_t i = 1; i < items.size(); ++i) {
    const auto later = boost::json::parse(items[i].payload).as_object();
    EXPECT_EQ(boost::json::serialize(later.at("payload")),
              R"({"id":)" + std::to_string(i + 1) + "}");
  }

  // One body per message, each sent once: a fourth may not follow (a fixed wait of a second).
  ASSERT_EQ(peer.wait_for(3).size(), 3u);
  const auto sent = peer.wait_for(4, 1s);
  ASSERT_EQ(sent.size(), 3u) << "in the second waited";
  EXPECT_EQ(sent[0].path, "/internal/mqtt/publish");
  EXPECT_EQ(sent[0].token, "mesh-secret");
  // The message's id comes last; every attempt and peer gets the same one.
  const std::string members = R"({"org":")" + org +
                              R"(","topics":["production/orders/created"],)"
                              R"("payload_b64":"eyJpZCI6MX0=","qos":0,"retain":false,"id":")";
  EXPECT_TRUE(sent[0].body.starts_with(members) && sent[0].body.ends_with("\"}")) << sent[0].body;
  EXPECT_TRUE(LogLines::get()
                  .events("MQTT publish over rate/topic cap — delivered to subscribers, pipeline + "
                          "mesh skipped")
                  .empty());
}

// ---- the subscription cap, unsubscribing and retained messages ----

TEST_P(ProxyEndToEnd, SubscriptionCapUnsubscribeAndRetainedMessages) {
  ScopedEnv env{{"CORVANE__RT_MAX_SUBS_PER_CONN", "2"}};
  struct Stored {
    std::string org, topic, payload;
    std::uint8_t qos;
  };
  auto stored = std::make_shared<std::vector<Stored>>();
  auto stored_mutex = std::make_shared<std::mutex>();
  ProxyServices services;
  services.persist_retained_message = [stored, stored_mutex](std::string org, std::string topic,
                                                             std::string payload,
                                                             std::uint8_t qos) {
    std::lock_guard lock(*stored_mutex);
    stored->push_back({std::move(org), std::move(topic), std::move(payload), qos});
  };
  set_proxy_services(std::move(services));
  ProxyListener v5(broker_, MqttProtocolVersion::V5);
  const std::string org = "c2d4e6f8-1a3b-4c5d-8e7f-9a0b1c2d3e4f";

  auto client = connect_client(v5.port(), login("capped", org, true));
  EXPECT_EQ(subscribe(*client, 1, {"cap/a", "cap/b"}, true), 0);
  // A third filter passes the cap of two: refused with a failure SUBACK (quota exceeded), and
  // the broker never sees it.
  client->send(subscribe_v5(2, {"cap/c"}));
  EXPECT_EQ(client->read_packet(), bytes({0x90, 0x04, 0x00, 0x02, 0x00, 0x97}));
  // A 3.1.1 client over the cap gets the failure return code 0x80 for each filter.
  ProxyListener v4(broker_, MqttProtocolVersion::V4);
  auto old_client = connect_client(v4.port(), login("capped-v4", org, false));
  EXPECT_EQ(subscribe(*old_client, 1, {"cap/x", "cap/y"}, false), 0);
  old_client->send(subscribe_v4(2, {"cap/z", "cap/w"}));
  EXPECT_EQ(old_client->read_packet(), bytes({0x90, 0x04, 0x00, 0x02, 0x80, 0x80}));
  // UNSUBSCRIBE is namespaced: the broker knows the filter and answers success.
  client->send(packet(0xA2, u16(3) + bytes({0}) + str("cap/a")));
  auto unsuback = client->read_packet();
  ASSERT_TRUE(unsuback.has_value());
  EXPECT_EQ(*unsuback, bytes({0xB0, 0x04, 0x00, 0x03, 0x00, 0x00}));

  // A retained publish is stored as the client wrote it and kept by the broker in the
  // namespace; a later subscriber gets it under the client's topic.
  client->send(publish_v5("cap/state", "on", std::string_view("\0", 1), 1, 9, true));
  auto puback = client->read_packet();
  ASSERT_TRUE(puback.has_value());
  EXPECT_EQ(static_cast<std::uint8_t>((*puback)[0]), 0x40);
  auto later = connect_client(v5.port(), login("later", org, true));
  EXPECT_EQ(subscribe(*later, 1, {"cap/state"}, true), 0);
  EXPECT_EQ(later->messages(1, 500ms, true), (std::vector<Message>{{"cap/state", "on"}}));
  client->send(publish_v5("cap/state", "", std::string_view("\0", 1), 0, 1, true));
  EXPECT_TRUE(realtime::testing::eventually(
      [&] {
        std::lock_guard lock(*stored_mutex);
        return stored->size() >= 2;
      },
      "the clearing of the retained message stored"));
  std::lock_guard lock(*stored_mutex);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].org, org);
  EXPECT_EQ((*stored)[0].topic, "cap/state");
  EXPECT_EQ((*stored)[0].payload, "on");
  EXPECT_EQ((*stored)[0].qos, 1);
  EXPECT_EQ((*stored)[1].payload, "");
}

// ---- silent clients ----

TEST_P(ProxyEndToEnd, ClientThatSendsNothingIsClosedAfterThreeSeconds) {
  ProxyListener v5(broker_, MqttProtocolVersion::V5);
  const auto backend_connections = [] {
    return LogLines::get().events("Successfully connected to backend").size();
  };
  const auto start = std::chrono::steady_clock::now();
  RawClient silent(v5.port());
  // Half a CONNECT is not a CONNECT either.
  RawClient halting(v5.port());
  halting.send(connect_packet(login("halting", kOrgA, true)).substr(0, 10));
  // The bounds only end the waits: nothing else closes a client that sent no CONNECT.
  EXPECT_TRUE(silent.closed_within(30s));
  EXPECT_TRUE(halting.closed_within(30s));
  const auto closed_after = std::chrono::steady_clock::now() - start;
  std::cout << "both closed " << closed_after / 1ms << " ms after they connected\n";
  EXPECT_GE(closed_after, 2500ms);
  EXPECT_TRUE(silent.received().empty());
  EXPECT_EQ(backend_connections(), 0u);
  EXPECT_EQ(LogLines::get()
                .events("MQTT client sent no whole CONNECT in time — closing connection")
                .size(),
            2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ProxyEndToEnd, ::testing::Values("mosquitto", "ours"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corvane::mqtt_proxy
