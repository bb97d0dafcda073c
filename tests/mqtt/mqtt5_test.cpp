// MQTT 5 as a client of a real `corvane server` sees it, the same table of cases (mqtt5_peer.py,
// paho-mqtt's MQTT 5 client) on the broker's own listener and through the proxy: message expiry
// of retained and queued messages with the time left sent on, no local, retain as published,
// retain handling, wills with their properties, and the will delay interval. Through the proxy
// also with organization namespacing on, as a logged-in client.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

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
  const std::string user = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";
  const std::string hash = testing::capture(
      "/usr/bin/python3 -c \"import crypt; print(crypt.crypt('pw5', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)), end='')\" 2>/dev/null");
  if (hash.rfind("$2", 0) != 0) GTEST_SKIP() << "no bcrypt hash available: " << hash;
  const auto file = dir_.path() / "passwords";
  std::ofstream(file) << user << ":" << hash << "\n";
  MqttServer server(dir_, {.env = {{"CX_MQTT_ORG_NAMESPACING", "1"},
                                   {"CX_MQTT_PASSWORD_FILE", file.string()},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "1000"}}});
  EXPECT_EQ(run_table(server.v5(), "proxy", user + " pw5"), 0);
}

}  // namespace
}  // namespace corvane::mqtt
