// The broker against paho-mqtt clients on loopback: both protocol levels at every QoS, retained
// messages, wills and their delay, persistent sessions and their expiry, shared subscriptions,
// session identity per user, the internal identifiers, the CONNECT deadline, the packet size
// limit, topic confinement, sessions that end with the broker, and a listener whose port is taken.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "mqtt/broker.hpp"
#include "mqtt/support.hpp"
#include "support/log_lines.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Broker> start_broker(BrokerSettings settings) {
  settings.v4_port = 0;
  settings.v5_port = 0;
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

// Sessions outlive their connections until they expire or the broker stops; the expiry comes
// after the broker has let go of the connection, and a stop ends the sessions and their links.
TEST(BrokerSessions, ExpireAfterTheirConnectionAndEndWithTheStop) {
  if (!testing::have_paho()) GTEST_SKIP() << "paho-mqtt is not installed for /usr/bin/python3";
  BrokerSettings settings;
  settings.connect_timeout = 200ms;
  auto broker = start_broker(settings);
  ASSERT_TRUE(broker);
  EXPECT_EQ(testing::run_peer("expiry", broker->v4_port(), broker->v5_port()), 0);
  EXPECT_EQ(broker->session_count(), 2u);
  broker->stop();
  EXPECT_EQ(broker->session_count(), 0u);
}

TEST(BrokerConfinement, UsersStayInTheirNamespaceAndPasswordsAreChecked) {
  if (!testing::have_paho()) GTEST_SKIP() << "paho-mqtt is not installed for /usr/bin/python3";
  BrokerSettings settings;
  settings.confine_to_username = true;
  settings.refuse_without_login = true;
  AuthCallback auth = [](LoginAttempt a) -> boost::asio::awaitable<LoginVerdict> {
    const bool ok = (a.username == "u1" && a.password == "secret") ||
                    (a.username == "u2" && a.password == "other");
    co_return ok ? LoginVerdict::Admitted : LoginVerdict::Refused;
  };
  settings.v4_auth = auth;
  settings.v5_auth = auth;
  auto broker = start_broker(settings);
  ASSERT_TRUE(broker);
  EXPECT_EQ(testing::run_peer("confined", broker->v4_port(), broker->v5_port()), 0);
  broker->stop();
}

// A listener whose port is taken is logged and left out; the other one serves. Only a broker that
// can listen on neither port fails to start.
TEST(BrokerStart, AnOccupiedPortLeavesTheOtherListenerServing) {
  auto& log = corvane::testing::LogLines::get();
  log.clear();
  auto first = start_broker({});
  ASSERT_TRUE(first);
  BrokerSettings second;
  second.v4_port = 0;
  second.v5_port = first->v5_port();
  auto half = Broker::start(corvane::testing::test_runtime().io_context().get_executor(), second);
  ASSERT_TRUE(half.has_value()) << half.error();
  EXPECT_EQ((*half)->v5_port(), 0);
  ASSERT_NE((*half)->v4_port(), 0);
  testing::RawSocket client((*half)->v4_port());
  ASSERT_TRUE(client.send(testing::mqtt_connect("left-over")));
  auto connack = client.read_packet();
  ASSERT_TRUE(connack.has_value());
  EXPECT_EQ(*connack, std::string("\x20\x02\x00\x00", 4));
  const auto failed = log.events("MQTT broker listener failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("fields").at("listener"), "mqtt-unified-backend-v5");
  EXPECT_NE(std::string(failed[0].at("fields").at("error").as_string()).find("cannot listen on 127.0.0.1:"),
            std::string::npos);

  BrokerSettings neither;
  neither.v4_port = first->v4_port();
  neither.v5_port = first->v5_port();
  auto none = Broker::start(corvane::testing::test_runtime().io_context().get_executor(), neither);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("cannot listen on 127.0.0.1:"), std::string::npos);
  // A broker's run is over when its listeners are closed, and not before.
  EXPECT_TRUE(log.events("Broker started successfully").empty());
  (*half)->stop();
  first->stop();
  first->stop();
  const auto ended = log.events("Broker started successfully");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].at("target"), "corvane_mqtt::mqtt_broker");
  EXPECT_EQ(ended[0].at("level"), "INFO");
}

// A broker kept past its context (a process-wide holder outlives the runtime): stopping and
// destroying it afterwards touches nothing of the context.
TEST(BrokerStart, OutlivesItsContext) {
  auto& log = corvane::testing::LogLines::get();
  log.clear();
  std::shared_ptr<Broker> broker;
  {
    boost::asio::io_context context;
    BrokerSettings settings;
    settings.v4_port = 0;
    settings.v5_port = 0;
    auto started = Broker::start(context.get_executor(), settings);
    ASSERT_TRUE(started.has_value()) << started.error();
    broker = *started;
  }
  // The end of the context closed the listeners: the run is over, said once.
  EXPECT_EQ(log.events("Broker started successfully").size(), 1u);
  broker->stop();
  EXPECT_EQ(broker->session_count(), 0u);
  broker.reset();
  EXPECT_EQ(log.events("Broker started successfully").size(), 1u);
}

}  // namespace
}  // namespace corvane::mqtt
