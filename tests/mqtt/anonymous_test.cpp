// Anonymous clients of a running `corvane server` reach public interfaces only, with topic
// namespacing off as with it on, on the proxy's listener and on the broker's: a PUBLISH to a
// public interface runs it, one to a non-public interface runs nothing, and a SUBSCRIBE to that
// interface's topic or to a wildcard over it is refused; a logged-in client reaches both.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"
#include "transform_formats/secrets.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using corvane::testing::TempDir;
using testing::MqttServer;
using testing::RawSocket;

constexpr std::string_view kVaultConfig = R"(name: vault
interfaces:
  open:
    mqtt: reading
    public: true
    actions:
      - name: Keep
        state: {set: {key: open, value: a|body|}}
  closed:
    mqtt: reading
    actions:
      - name: Keep
        state: {set: {key: closed, value: a|body|}}
  peek:
    method: GET
    route: /peek
    actions:
      - name: Open
        state: {get: {key: open}}
      - name: Closed
        state: {get: {key: closed}}
)";

constexpr std::string_view kOrg = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";
const std::string kClosedTopic = "production/closed/reading";
const std::string kOpenTopic = "production/open/reading";

// A 3.1.1 client admitted on `port`, logged in when `password` is given.
std::optional<RawSocket> admitted(int port, const std::string& client_id,
                                  std::string_view password = {}) {
  RawSocket client(port);
  std::string body = testing::mqtt_string("MQTT") + '\x04';
  body += password.empty() ? '\x02' : '\xC2';
  body += std::string("\x00\x3c", 2) + testing::mqtt_string(client_id);
  if (!password.empty()) body += testing::mqtt_string(kOrg) + testing::mqtt_string(password);
  if (!client.send(testing::mqtt_packet(0x10, body))) return std::nullopt;
  auto connack = client.read_packet();
  if (!connack || *connack != std::string("\x20\x02\x00\x00", 4)) return std::nullopt;
  return client;
}

bool publish(RawSocket& client, const std::string& topic, const std::string& payload) {
  return client.send(testing::mqtt_packet(0x30, testing::mqtt_string(topic) + payload));
}

// The SUBACK's return codes for a QoS 0 SUBSCRIBE of the filters.
std::string suback_codes(RawSocket& client, const std::vector<std::string>& filters) {
  std::string body("\x00\x01", 2);
  for (const auto& filter : filters) body += testing::mqtt_string(filter) + '\0';
  if (!client.send(testing::mqtt_packet(0x82, body))) return "not sent";
  auto suback = client.read_packet(3s);
  if (!suback || suback->size() < 4) return "no SUBACK";
  return suback->substr(4);
}

// The value the state record holds (null when unset), as the route reads it.
boost::json::value stored(int http, std::string_view key) {
  const auto answer = corvane::testing::http_request(http, "GET", "/peek");
  boost::system::error_code ec;
  auto parsed = boost::json::parse(answer.body, ec);
  if (ec || !parsed.is_object()) return nullptr;
  const auto* value = parsed.as_object().at("data").as_object()
                          .at(key == "open" ? "Open" : "Closed").as_object()
                          .at("data").as_object().if_contains("value");
  return value ? *value : boost::json::value();
}

bool becomes(int http, std::string_view key, const boost::json::value& expected) {
  for (int i = 0; i < 100; ++i) {
    if (stored(http, key) == expected) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

const std::string kRefused(1, '\x80');
const std::string kGranted(1, '\0');

TEST(MqttAnonymousClients, ReachPublicInterfacesOnlyWhateverTheNamespacing) {
  const auto hash = transform_formats::bcrypt_hash("s3cret", 4);
  ASSERT_TRUE(hash) << hash.error();
  for (const bool namespacing : {false, true}) {
    SCOPED_TRACE(namespacing ? "namespacing on" : "namespacing off");
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "configs");
    std::ofstream(dir.path() / "configs" / "vault.yaml") << kVaultConfig;
    std::ofstream(dir.path() / "passwords") << kOrg << ':' << *hash << '\n';
    MqttServer server(dir, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                    {"CX_MQTT_PASSWORD_FILE", (dir.path() / "passwords").string()},
                                    {"CX_MQTT_ORG_NAMESPACING", namespacing ? "1" : "0"}}});
    struct Listener {
      std::string name;
      int port;
      bool runs;          // the broker's own listener feeds no interface
      std::string codes;  // for the closed topic, production/# and the open topic
    };
    const Listener listeners[] = {
        {"proxy", server.v4(), true, kRefused + kRefused + kGranted},
        // With namespaces the broker keeps an anonymous client to its namespace.
        {"broker", server.backend_v4(), false,
         kRefused + kRefused + (namespacing ? kRefused : kGranted)},
    };
    for (const auto& l : listeners) {
      SCOPED_TRACE(l.name);
      auto client = admitted(l.port, "anonymous-" + l.name);
      ASSERT_TRUE(client) << server.log();
      const boost::json::value mark = {{"from", l.name}};
      ASSERT_TRUE(publish(*client, kClosedTopic, boost::json::serialize(mark)));
      ASSERT_TRUE(publish(*client, kOpenTopic, boost::json::serialize(mark)));
      if (l.runs) {
        EXPECT_TRUE(becomes(server.http(), "open", mark)) << server.log();
      } else {
        // A public publish through the proxy after them: once it has run, theirs have been judged.
        auto later = admitted(server.v4(), "anonymous-later");
        ASSERT_TRUE(later);
        const boost::json::value after = {{"after", l.name}};
        ASSERT_TRUE(publish(*later, kOpenTopic, boost::json::serialize(after)));
        EXPECT_TRUE(becomes(server.http(), "open", after)) << server.log();
      }
      EXPECT_EQ(stored(server.http(), "closed"), boost::json::value()) << server.log();
      EXPECT_EQ(suback_codes(*client, {kClosedTopic, "production/#", kOpenTopic}), l.codes);
    }
    // A logged-in client reaches the interface that is not public, as before.
    auto logged_in = admitted(server.v4(), "logged-in", "s3cret");
    ASSERT_TRUE(logged_in) << server.log();
    EXPECT_EQ(suback_codes(*logged_in, {kClosedTopic, "production/#"}), kGranted + kGranted);
    const boost::json::value mark = {{"from", "logged-in"}};
    ASSERT_TRUE(publish(*logged_in, kClosedTopic, boost::json::serialize(mark)));
    EXPECT_TRUE(becomes(server.http(), "closed", mark)) << server.log();
  }
}

}  // namespace
}  // namespace corvane::mqtt
