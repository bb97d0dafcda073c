// MQTT 5 as a client of a real `corvane server` sees it, the same table of cases (mqtt5_peer.py,
// paho-mqtt's MQTT 5 client) on the broker's own listener and through the proxy: message expiry
// of retained and queued messages with the time left sent on, no local, retain as published,
// retain handling, wills with their properties, and the will delay interval. Through the proxy
// also with organization namespacing on, as a logged-in client, and with will enrichment off,
// where a will reaches its subscribers as the client set it.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"

namespace corvane::mqtt {
namespace {

using corvane::testing::TempDir;
using testing::MqttServer;

// Runs the table against one listener; the script prints each case and fails with the count.
int run_table(int port, const std::string& mode, const std::string& login = {}) {
  const std::string command = "timeout 180 /usr/bin/python3 " +
                              (testing::tests_dir() / "mqtt5_peer.py").string() + " " +
                              std::to_string(port) + " " + mode + " " + login;
  return std::system(command.c_str());
}

// A password file with `user` and the password "pw5", or nothing when no bcrypt hash can be made.
std::optional<std::string> password_file(const TempDir& dir, const std::string& user) {
  const std::string hash = testing::capture(
      "/usr/bin/python3 -c \"import crypt; print(crypt.crypt('pw5', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)), end='')\" 2>/dev/null");
  if (hash.rfind("$2", 0) != 0) return std::nullopt;
  const auto file = dir.path() / "passwords";
  std::ofstream(file) << user << ":" << hash << "\n";
  return file.string();
}

constexpr std::string_view kUser = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";

class MqttFive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_paho()) GTEST_SKIP() << "paho-mqtt is not installed for /usr/bin/python3";
  }
  TempDir dir_;
};

TEST_F(MqttFive, TheSameClientTableHoldsOnTheBrokerListenerAndThroughTheProxy) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"}}});
  EXPECT_EQ(run_table(server.backend_v5(), "broker"), 0) << "on the broker's MQTT 5 listener";
  EXPECT_EQ(run_table(server.v5(), "proxy"), 0) << "through the proxy's MQTT 5 listener";
}

TEST_F(MqttFive, TheTableHoldsThroughTheProxyWithOrganizationNamespaces) {
  const std::string user(kUser);
  const auto file = password_file(dir_, user);
  if (!file) GTEST_SKIP() << "no bcrypt hash available";
  MqttServer server(dir_, {.env = {{"CX_MQTT_ORG_NAMESPACING", "1"},
                                   {"CX_MQTT_PASSWORD_FILE", *file},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"}}});
  EXPECT_EQ(run_table(server.v5(), "proxy", user + " pw5"), 0);
}

// With CX_MQTT_ENRICH_WILLS off the proxy hands the broker every will as the client set it (only
// moved into the namespace when that is on): payload, QoS, retain and every will property, the
// user properties in order, after the will delay, as on the broker's own listener.
TEST_F(MqttFive, WithWillEnrichmentOffWillsPassThroughTheProxyAsTheClientSetThem) {
  const std::string user(kUser);
  const auto file = password_file(dir_, user);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string login;
  };
  std::vector<Case> cases{
      {"without namespaces, anonymous", {{"CX_MQTT_ALLOW_ANONYMOUS", "1"}}, ""}};
  if (file) {
    cases.push_back({"with namespaces, logged in",
                     {{"CX_MQTT_ORG_NAMESPACING", "1"}, {"CX_MQTT_PASSWORD_FILE", *file}},
                     user + " pw5"});
  }
  for (auto& c : cases) {
    TempDir dir;
    c.env.emplace_back("CX_MQTT_ENRICH_WILLS", "0");
    c.env.emplace_back("CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000");
    MqttServer server(dir, {.env = c.env});
    EXPECT_EQ(run_table(server.v5(), "proxy-plain", c.login), 0) << c.name;
  }
  if (!file) GTEST_SKIP() << "ran without namespaces only: no bcrypt hash available";
}

}  // namespace
}  // namespace corvane::mqtt
