// The broker against paho-mqtt clients on loopback: both protocol levels at every QoS, retained
// messages, wills and their delay, persistent sessions and their expiry, shared subscriptions,
// session identity per user, the internal identifiers, the CONNECT deadline, the packet size
// limit and topic confinement.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "mqtt/broker.hpp"
#include "mqtt/support.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Broker> start_broker(BrokerSettings settings) {
  settings.v4_port = 0;
  settings.v5_port = 0;
  settings.accept_pause = 0ms;
  auto broker = Broker::start(corvane::testing::test_runtime().io_context().get_executor(),
                              std::move(settings));
  EXPECT_TRUE(broker.has_value()) << broker.error();
  return broker ? *broker : nullptr;
}

class BrokerPeers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testing::have_paho()) GTEST_SKIP() << "paho-mqtt is not installed for /usr/bin/python3";
  }
};

TEST_P(BrokerPeers, ScenarioHolds) {
  BrokerSettings settings;
  settings.connect_timeout = 1000ms;
  auto broker = start_broker(settings);
  ASSERT_TRUE(broker);
  EXPECT_EQ(testing::run_peer(GetParam(), broker->v4_port(), broker->v5_port()), 0);
  broker->stop();
}

INSTANTIATE_TEST_SUITE_P(Broker, BrokerPeers,
                         ::testing::Values("pubsub", "retained", "will", "will_delay",
                                           "persistent", "session_expiry", "share", "identity",
                                           "levels", "limits"));

TEST(BrokerConfinement, UsersStayInTheirNamespaceAndPasswordsAreChecked) {
  if (!testing::have_paho()) GTEST_SKIP() << "paho-mqtt is not installed for /usr/bin/python3";
  BrokerSettings settings;
  settings.confine_to_username = true;
  settings.refuse_without_login = true;
  AuthCallback auth = [](std::string, std::string user,
                         std::string password) -> boost::asio::awaitable<bool> {
    co_return (user == "u1" && password == "secret") || (user == "u2" && password == "other");
  };
  settings.v4_auth = auth;
  settings.v5_auth = auth;
  auto broker = start_broker(settings);
  ASSERT_TRUE(broker);
  EXPECT_EQ(testing::run_peer("confined", broker->v4_port(), broker->v5_port()), 0);
  broker->stop();
}

TEST(BrokerStart, AnOccupiedPortIsAnError) {
  BrokerSettings first;
  auto broker = start_broker(first);
  ASSERT_TRUE(broker);
  BrokerSettings second;
  second.v4_port = broker->v4_port();
  second.v5_port = 0;
  auto clash = Broker::start(corvane::testing::test_runtime().io_context().get_executor(), second);
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().find("cannot listen on 127.0.0.1:"), std::string::npos);
  broker->stop();
}

}  // namespace
}  // namespace corvane::mqtt
