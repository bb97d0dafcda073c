// The subscribe authorizers' verdict on a SUBSCRIBE's filters: only interface topics have an
// authorizer, so filters of other topics are allowed where the SUBSCRIBE is read, without a run on
// the authorizers' executor (a hop that let another client's publish, sent right after the
// SUBSCRIBE, reach the broker before it); and what anonymous clients reach without namespaces.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "mqtt_proxy/namespacing.hpp"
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
    auto asking = authorize_subscribe_filters(services, "org", std::nullopt, filters,
                                              idle.get_executor(), 200ms);
    EXPECT_EQ(corvane::testing::run_on_test_runtime(std::move(asking)), verdict) << filters[0];
  }
  // Without a configuration lookup there is nothing to ask either.
  auto without =
      authorize_subscribe_filters(std::make_shared<ProxyServices>(), "org", std::nullopt,
                                  {"production/orders/new"}, idle.get_executor(), 200ms);
  EXPECT_EQ(corvane::testing::run_on_test_runtime(std::move(without)), AuthorizerVerdict::Allowed);
}

// Without namespaces an anonymous client shares the topics of logged-in clients and is kept from
// every topic a non-public interface runs on, a wildcard that may match one included; the topics
// of other interfaces and topics of no interface stay open to it.
TEST(AnonymousClients, WithoutNamespacesAreKeptFromTopicsOfNonPublicInterfaces) {
  set_org_namespacing_enabled(false);
  auto services = std::make_shared<ProxyServices>();
  services->private_interfaces = [] { return std::vector<std::string>{"closed"}; };
  using enum AnonymousReach;
  const std::pair<std::string, AnonymousReach> cases[] = {
      {"production/closed/reading", NotPublic},
      {"staging/ closed /a/b", NotPublic},
      {"trace::production/closed/reading", NotPublic},
      {"production/closed/x/+", NotPublic},
      {"production/closed/+", WildcardBeyondPublic},
      {"production/closed/#", WildcardBeyondPublic},
      {"production/#", WildcardBeyondPublic},
      {"#", WildcardBeyondPublic},
      {"+/+/reading", WildcardBeyondPublic},
      {"+/closed/reading", WildcardBeyondPublic},
      {"production/open/reading", Allowed},
      {"production/open/#", Allowed},
      {"production/closed", Allowed},
      {"production/closed/ ", Allowed},
      {" /closed/reading", Allowed},
      {"+/+", Allowed},
      {"TopicA", Allowed},
  };
  for (const auto& [filter, reach] : cases) {
    auto asking = anonymous_reach(services, "org", filter);
    EXPECT_EQ(corvane::testing::run_on_test_runtime(std::move(asking)), reach) << filter;
  }
  // A node that lists no interface keeps nothing from anonymous clients.
  auto open = anonymous_reach(std::make_shared<ProxyServices>(), "org", "production/#");
  EXPECT_EQ(corvane::testing::run_on_test_runtime(std::move(open)), Allowed);
}

}  // namespace
}  // namespace corvane::mqtt_proxy
