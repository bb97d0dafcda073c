// The subscribe authorizers' verdict on a SUBSCRIBE's filters: only interface topics have an
// authorizer, so filters of other topics are allowed where the SUBSCRIBE is read, without a run on
// the authorizers' executor (a hop that let another client's publish, sent right after the
// SUBSCRIBE, reach the broker before it).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mqtt_proxy/subscription_policy.hpp"
#include "support/test_runtime.hpp"

namespace corvane::mqtt_proxy {
namespace {

using namespace std::chrono_literals;

TEST(SubscribeAuthorizers, OnlyInterfaceTopicsWaitForARun) {
  auto services = std::make_shared<ProxyServices>();
  services->subscription_allowed = [](std::string, InterfaceTopic)
      -> boost::asio::awaitable<std::optional<SubscriptionTarget>> { co_return std::nullopt; };
  // The authorizers' executor never runs: a verdict that needs a run times out.
  boost::asio::io_context idle;
  const std::pair<std::vector<std::string>, AuthorizerVerdict> cases[] = {
      {{"client_test5/TopicA"}, AuthorizerVerdict::Allowed},
      {{"TopicA", "a/+"}, AuthorizerVerdict::Allowed},
      {{"plain", "production/orders/new"}, AuthorizerVerdict::TimedOut},
  };
  for (const auto& [filters, verdict] : cases) {
    auto asking = authorize_subscribe_filters(services, "org", filters, idle.get_executor(), 200ms);
    EXPECT_EQ(corvane::testing::run_on_test_runtime(std::move(asking)), verdict) << filters[0];
  }
  // Without a configuration lookup there is nothing to ask either.
  auto without = authorize_subscribe_filters(std::make_shared<ProxyServices>(), "org",
                                             {"production/orders/new"}, idle.get_executor(), 200ms);
  EXPECT_EQ(corvane::testing::run_on_test_runtime(std::move(without)), AuthorizerVerdict::Allowed);
}

}  // namespace
}  // namespace corvane::mqtt_proxy
