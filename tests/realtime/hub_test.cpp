// Local publishing through the process's router: topics, the retained cap, history entries and
// the refusals that never fail a publish.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "realtime/history.hpp"
#include "realtime/hub.hpp"
#include "realtime/settings.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::drain;
using testing::hub_router;
using testing::LogLines;
using testing::run;
using testing::ScopedEnv;
using testing::subscriber;

std::vector<std::string> list(std::initializer_list<std::string> names) { return names; }

// Runs first in its own process under ctest, where start-up has not made the publisher yet.
TEST(HubBeforeStartUp, PublishesWithoutPublisherStillKeepHistory) {
  if (ws_publisher()) GTEST_SKIP() << "the publisher exists in this process already";
  LogLines::get().clear();
  // Nothing reached a subscriber, so nothing counts as taken.
  EXPECT_EQ(publish_realtime("early", list({"a", "b"}), 1, false), 0u);
  const auto warnings = LogLines::get().events("WS pub/sub publisher not initialised; dropping publish");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].at("fields").at("channel"), "b");
  EXPECT_EQ(read_history("early/a", 10).size(), 1u);
  EXPECT_EQ(read_history("early/b", 10).size(), 1u);
}

TEST(Hub, PublishReachesOnlyTheOrganizationsSubscribers) {
  hub_router();
  auto mine = subscriber({"hub-o1/orders"});
  auto theirs = subscriber({"hub-o2/orders"});
  EXPECT_EQ(publish_realtime("hub-o1", list({"orders", "orders"}),
                             boost::json::parse(R"({"n":1})"), false),
            2u);
  EXPECT_EQ(drain(*mine), (std::vector<std::string>{R"({"n":1})", R"({"n":1})"}));
  EXPECT_TRUE(drain(*theirs).empty());
  // A channel named twice is published twice and kept twice.
  EXPECT_EQ(read_history("hub-o1/orders", 10).size(), 2u);
}

TEST(Hub, RetainedCapCountsChannelsPerOrganization) {
  hub_router();
  ScopedEnv env{{"CORVANE__RT_MAX_RETAINED", "2"}};
  LogLines::get().clear();
  const auto data = boost::json::value("v");
  publish_realtime("cap-o1", list({"a", "b", "c"}), data, true);
  publish_realtime("cap-o1", list({"a"}), data, true);
  publish_realtime("cap-o2", list({"x", "y"}), data, true);
  auto& router = hub_router();
  EXPECT_NE(router.retained("cap-o1/a"), nullptr);
  EXPECT_NE(router.retained("cap-o1/b"), nullptr);
  EXPECT_EQ(router.retained("cap-o1/c"), nullptr);
  EXPECT_NE(router.retained("cap-o2/y"), nullptr);
  const auto warnings = LogLines::get().events("WS retained cap reached — publishing without retain");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("fields").at("channel"), "c");
  EXPECT_EQ(warnings[0].at("fields").at("org"), "cap-o1");

  // Publishes without retain never enter the table.
  publish_realtime("cap-o3", list({"p", "q"}), data, false);
  EXPECT_TRUE(retain_allowed("cap-o3", "r"));
  EXPECT_TRUE(retain_allowed("cap-o3", "s"));
  EXPECT_FALSE(retain_allowed("cap-o3", "t"));
  release_retained_topic("cap-o3", "r");
  EXPECT_TRUE(retain_allowed("cap-o3", "t"));
}

TEST(Hub, RetainedCapSetting) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t cap;
  };
  const Case cases[] = {{"+5", 5}, {"5x", 1000}, {"-1", 1000}, {"", 1000}, {std::nullopt, 1000},
                        {"0", 0}};
  for (const auto& c : cases) {
    ScopedEnv env{{"CORVANE__RT_MAX_RETAINED", c.value}};
    EXPECT_EQ(retained_cap(), c.cap) << c.value.value_or("(unset)");
  }
  ScopedEnv env{{"CORVANE__RT_MAX_RETAINED", "0"}};
  LogLines::get().clear();
  publish_realtime("cap-zero", list({"a"}), 1, true);
  EXPECT_EQ(hub_router().retained("cap-zero/a"), nullptr);
  EXPECT_EQ(LogLines::get().events("WS retained cap reached — publishing without retain").size(),
            1u);
}

TEST(Hub, RefusedOrganizationKeysAndEmptyListsPublishNothing) {
  hub_router();
  auto everything = subscriber({"#"});
  drain(*everything);  // the retained values of earlier tests
  LogLines::get().clear();
  publish_realtime("+", list({"#"}), 1, false);
  publish_realtime("a/b", list({"c"}), 1, false);
  publish_realtime("hub-empty", {}, 1, false);
  EXPECT_TRUE(drain(*everything).empty());
  EXPECT_TRUE(read_history("a/b/c", 10).empty());
  EXPECT_EQ(LogLines::get()
                .events("WS publish refused: the organization key holds \"/\", \"+\", \"#\" or NUL")
                .size(),
            2u);
  // A refused publish is no delivery: realtime_publish answers what the router took.
  EXPECT_EQ(run(realtime_publish("+", list({"a", "b", "c"}), 1, false)), 0u);
  EXPECT_EQ(run(realtime_publish("hub-o3", list({"a", "b", "c"}), 1, false)), 3u);
}

TEST(Hub, RouterRefusalsAreLoggedAndHistoryKept) {
  hub_router();
  LogLines::get().clear();
  publish_realtime("hub-o3", list({"bad+channel"}), 1, false);
  const auto failed = LogLines::get().events("WS pub/sub publish failed: topic name holds a wildcard");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("fields").at("channel"), "bad+channel");
  EXPECT_EQ(read_history("hub-o3/bad+channel", 10).size(), 1u);
}

}  // namespace
}  // namespace corvane::realtime
