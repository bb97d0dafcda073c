// Connection limits: the rate bucket, the channel cap with its hour-old eviction, the settings.

#include <gtest/gtest.h>

#include "realtime/limits.hpp"
#include "realtime/settings.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(RateBucket, PacesPublishesAtTheRate) {
  const MonotonicTime start{};
  auto bucket = new_rate_bucket(2, start);
  EXPECT_TRUE(take_rate_token(bucket, start));
  EXPECT_TRUE(take_rate_token(bucket, start));
  EXPECT_FALSE(take_rate_token(bucket, start + 100ms));
  EXPECT_FALSE(take_rate_token(bucket, start + 400ms));  // refused attempts take nothing
  EXPECT_TRUE(take_rate_token(bucket, start + 500ms));
  // An idle bucket never holds more than its capacity; a clock going back refills nothing.
  EXPECT_TRUE(take_rate_token(bucket, start + 1h));
  EXPECT_TRUE(take_rate_token(bucket, start + 1h));
  EXPECT_FALSE(take_rate_token(bucket, start + 1h));
  EXPECT_FALSE(take_rate_token(bucket, start));
  EXPECT_EQ(new_rate_bucket(0, start).capacity, 1.0);
}

TEST(RealtimeSettings, Defaults) {
  struct Case {
    const char* name;
    std::uint64_t (*read)();
    std::uint64_t fallback;
  };
  const Case cases[] = {
      {"CORVANE__RT_MAX_SUBS_PER_CONN", &subscription_limit, 1000},
      {"CORVANE__RT_MAX_PRESENCE_PER_CONN", &presence_limit, 100},
      {"CORVANE__RT_MAX_PUBLISH_RATE", &publish_rate, 1000},
      {"CORVANE__RT_MAX_TOPICS", &channel_cap, 100000},
      {"CORVANE__WS_HISTORY_TTL_SECS", &history_ttl_secs, 3600},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{c.name, "5x"}};
    EXPECT_EQ(c.read(), c.fallback) << c.name;
    env.set(c.name, "+5");
    EXPECT_EQ(c.read(), 5u) << c.name;
    env.set(c.name, " 5");
    EXPECT_EQ(c.read(), c.fallback) << c.name;
    env.set(c.name, "0");
    EXPECT_EQ(c.read(), 0u) << c.name;
  }
}

TEST(ChannelCap, FullOrganizationsReuseChannelsAnHourOld) {
  ScopedEnv env{{"CORVANE__RT_MAX_TOPICS", "2"}};
  const MonotonicTime start{};
  EXPECT_TRUE(check_channel_cap("cc-o1", "a", start));
  EXPECT_TRUE(check_channel_cap("cc-o1", "b", start + 10s));
  EXPECT_TRUE(check_channel_cap("cc-o1", "a", start + 20s));
  EXPECT_FALSE(check_channel_cap("cc-o1", "c", start + 3599s));
  EXPECT_TRUE(check_channel_cap("cc-o2", "c", start + 3599s));
  // "a" was added at the start; once it is an hour old it makes room for "c".
  EXPECT_TRUE(check_channel_cap("cc-o1", "c", start + 3600s));
  EXPECT_TRUE(check_channel_cap("cc-o1", "b", start + 3600s));
  EXPECT_FALSE(check_channel_cap("cc-o1", "a", start + 3600s));

  env.set("CORVANE__RT_MAX_TOPICS", "0");
  EXPECT_FALSE(check_channel_cap("cc-o3", "a", start));
}

TEST(ChannelCap, RefusesUnsafeOrganizationKeysAndBoundsOrganizations) {
  EXPECT_FALSE(check_channel_cap("+", "#"));
  EXPECT_FALSE(check_channel_cap("a/b", "c"));
  ScopedEnv env{{"CORVANE__RT_MAX_ORGS", "0"}};
  EXPECT_FALSE(check_channel_cap("cc-fresh", "a"));
}

}  // namespace
}  // namespace corvane::realtime
