// Subscribe authorizers through the proxy of a real `corvane server`, as paho-mqtt clients see
// them (authorizer_peer.py): a filter naming the guarded interface is refused with a failure
// SUBACK, and a wildcard filter that no authorizer was asked about reaches only the topics a
// subscription by name would: the guarded interface's messages (retained or not, at every QoS)
// never arrive, the others do, with and without organization namespaces.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "mqtt/server_support.hpp"
#include "mqtt/support.hpp"
#include "program/process_support.hpp"

namespace corvane::mqtt {
namespace {

using corvane::testing::TempDir;
using testing::MqttServer;

// Both MQTT interfaces are public, so that the anonymous client of the first test may reach them:
// the authorizer alone holds `admin` back.
constexpr const char* kGuarded = R"(name: guarded
interfaces:
  admin:
    mqtt: new
    public: true
    subscribe_authorizer: refuse
    actions:
      - name: Noop
        hide_metrics: true
        json_output: 1
  news:
    mqtt: new
    public: true
    actions:
      - name: Noop
        hide_metrics: true
        json_output: 1
  refuse:
    actions:
      - name: No
        hide_metrics: true
        json_output: {allowed: false}
        response_on_success: {http_code: 403}
)";

boost::json::value run_peer(int port, const std::string& login = {}) {
  const std::string command = "timeout 120 /usr/bin/python3 " +
                              (testing::tests_dir() / "authorizer_peer.py").string() + " " +
                              std::to_string(port) + " " + login;
  const std::string out = testing::capture(command);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(out, ec);
  if (ec) return boost::json::value(out);
  return parsed;
}

void expect_only_allowed_topics(const boost::json::value& seen, const std::string& log) {
  ASSERT_TRUE(seen.is_object()) << seen << "\n" << log;
  const boost::json::array news = {"production/news/new news-0", "production/news/new news-1",
                                   "production/news/new news-2",
                                   "production/news/new retained-news"};
  // Wildcards the authorizer was never asked about: subscribed, and the guarded topic held back.
  for (const char* filter : {"#", "production/#", "+/+/+"}) {
    const auto& entry = seen.at(filter);
    EXPECT_EQ(entry.at("suback"), boost::json::array{2}) << filter;
    EXPECT_EQ(entry.at("got"), news) << filter << "\n" << log;
  }
  // Named by its interface level, the filter (wildcards and all) and the topic are refused, with
  // a failure SUBACK.
  for (const char* filter : {"+/admin/+", "production/admin/new"}) {
    const auto& entry = seen.at(filter);
    EXPECT_EQ(entry.at("suback"), boost::json::array{128}) << filter;
    EXPECT_EQ(entry.at("got"), boost::json::array{}) << filter;
  }
}

class ProxyAuthorizers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_paho()) GTEST_SKIP() << "paho-mqtt is not installed for /usr/bin/python3";
    std::filesystem::create_directories(dir_.path() / "configs");
    std::ofstream(dir_.path() / "configs" / "guarded.yaml") << kGuarded;
  }
  TempDir dir_;
};

TEST_F(ProxyAuthorizers, AWildcardReachesOnlyTheTopicsTheAuthorizersAllow) {
  MqttServer server(dir_, {.env = {{"CX_MQTT_ALLOW_ANONYMOUS", "1"},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100"}}});
  expect_only_allowed_topics(run_peer(server.v4()), server.log());
}

TEST_F(ProxyAuthorizers, TheSameHoldsWithOrganizationNamespaces) {
  const std::string user = "5b0e7a4c-2f1d-4c1e-9b7a-3e8d2c6f1a40";
  const std::string hash = testing::capture(
      "/usr/bin/python3 -c \"import crypt; print(crypt.crypt('pw7', "
      "crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)), end='')\" 2>/dev/null");
  if (hash.rfind("$2", 0) != 0) GTEST_SKIP() << "no bcrypt hash available: " << hash;
  const auto file = dir_.path() / "passwords";
  std::ofstream(file) << user << ":" << hash << "\n";
  MqttServer server(dir_, {.env = {{"CX_MQTT_ORG_NAMESPACING", "1"},
                                   {"CX_MQTT_PASSWORD_FILE", file.string()},
                                   {"CX_MQTT_MAX_CONNECTIONS_PER_ORG", "100"}}});
  expect_only_allowed_topics(run_peer(server.v4(), user + " pw7"), server.log());
}

}  // namespace
}  // namespace corvane::mqtt
