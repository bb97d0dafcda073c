// The channel history: depth, replay, the sweeper's pause and cut-off, and the byte bounds per
// channel, organization and node.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "realtime/history.hpp"
#include "support.hpp"

namespace corvane::realtime {
namespace {

using testing::ScopedEnv;

std::shared_ptr<const boost::json::value> value(int n) {
  return std::make_shared<const boost::json::value>(n);
}

std::vector<std::int64_t> replay(std::string_view topic, std::uint64_t n) {
  std::vector<std::int64_t> out;
  for (const auto& entry : read_history(topic, n)) out.push_back(entry.data->as_int64());
  return out;
}

TEST(History, DepthAndReplay) {
  ScopedEnv env{{"CORVANE__WS_HISTORY_MAX", "3"}};
  for (int i = 1; i <= 4; ++i) append_history("h-o1/c", value(i), 1);
  EXPECT_EQ(replay("h-o1/c", 10), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(replay("h-o1/c", 2), (std::vector<std::int64_t>{3, 4}));
  EXPECT_TRUE(replay("h-o2/c", 10).empty());
  EXPECT_TRUE(replay("h-o1/c", 0).empty());

  env.set("CORVANE__WS_HISTORY_MAX", "0");
  append_history("h-o1/off", value(1), 1);
  EXPECT_TRUE(replay("h-o1/off", 10).empty());
}

TEST(History, SweepPauseAndCutOff) {
  EXPECT_EQ(history_sweep_pause(120), std::chrono::seconds(60));
  EXPECT_EQ(history_sweep_pause(243), std::chrono::seconds(60));
  EXPECT_EQ(history_sweep_pause(244), std::chrono::seconds(61));
  EXPECT_EQ(history_sweep_pause(4000), std::chrono::seconds(1000));

  constexpr std::int64_t now = 10'000'000;
  // The channel's newest entry decides; older entries stay with it.
  append_history("sw/kept", value(1), 1, now - 3'000'000);
  append_history("sw/kept", value(2), 1, now - 3'599'000);
  append_history("sw/gone", value(1), 1, now - 3'601'000);
  sweep_history(now, 3600);
  EXPECT_EQ(replay("sw/kept", 10).size(), 2u);
  EXPECT_TRUE(replay("sw/gone", 10).empty());

  // A time-to-live whose milliseconds overflow drops nothing; 0 drops everything older than now.
  EXPECT_EQ(sweep_history(now, UINT64_MAX / 10), 0u);
  append_history("sw/fresh", value(1), 1, now);
  sweep_history(now + 1, 0);
  EXPECT_TRUE(replay("sw/kept", 10).empty());
  EXPECT_TRUE(replay("sw/fresh", 10).empty());
}

TEST(History, NodeWideByteBoundDropsTheOldestFirst) {
  ScopedEnv env{{"CORVANE__WS_HISTORY_MAX_BYTES", "5000"}};
  const std::string big(400, 'x');
  for (int i = 0; i < 20; ++i) {
    append_history(i % 2 ? "bytes-o1/odd" : "bytes-o1/even", value(i), big.size());
    EXPECT_LE(history_usage().bytes, 5000u);
  }
  // The newest entries of both channels survive; the oldest of either went first.
  const auto odd = replay("bytes-o1/odd", 100);
  const auto even = replay("bytes-o1/even", 100);
  ASSERT_FALSE(odd.empty());
  ASSERT_FALSE(even.empty());
  EXPECT_EQ(odd.back(), 19);
  EXPECT_EQ(even.back(), 18);
  EXPECT_LE(std::abs(static_cast<int>(odd.size()) - static_cast<int>(even.size())), 1);
  // An entry larger than the whole store is not kept and evicts nothing.
  append_history("bytes-o1/huge", value(0), 10'000);
  EXPECT_TRUE(replay("bytes-o1/huge", 10).empty());
  EXPECT_EQ(replay("bytes-o1/odd", 100), odd);
}

// Each byte bound takes the oldest entries of the largest holder below it: a flood on one channel
// pushes out its own entries, one organization's flood over many channels its own largest
// channels, and the node's bound the largest organization's. A small channel keeps its history
// through all of them.
TEST(History, EachByteBoundTakesFromTheLargestHolder) {
  const std::string big(300, 'x');  // 420 to 480 bytes an entry with its topic and overhead
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string small;                 // two entries published first
    std::vector<std::string> flooded;  // 40 entries each, after them
    std::size_t channel_most = 0;      // no flooded channel holds more entries (0: unchecked)
  };
  const std::string b = "0c6a4e1b-7d2f-4a83-9b51-e2f0a7c3d9b4";
  const Case cases[] = {
      {"one channel past its share", {{"CORVANE__WS_HISTORY_CHANNEL_MAX_BYTES", "2200"}},
       "share-a/small", {"share-a/flood"}, 5},
      {"one organization past its share", {{"CORVANE__WS_HISTORY_ORG_MAX_BYTES", "6000"}},
       "share-o/small", {"share-o/f1", "share-o/f2", "share-o/f3"}, 0},
      {"the node past its bound, another organization flooding",
       {{"CORVANE__WS_HISTORY_MAX_BYTES", "8000"}},
       b + "/small",
       {"share-n1/f", "share-n2/f", "SHARE-N2/g", "share-n3/f"}, 0},
      {"every spelling of one UUID in one share",
       {{"CORVANE__WS_HISTORY_ORG_MAX_BYTES", "6000"}},
       "share-s/small",
       {b + "/x", "0C6A4E1B-7D2F-4A83-9B51-E2F0A7C3D9B4/x", "{" + b + "}/x"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sweep_history(wall_clock_ms() + 1, 0);  // an empty store
    ScopedEnv env;
    for (const auto& [name, setting] : c.env) env.set(name.c_str(), setting);
    append_history(c.small, value(1), big.size());
    append_history(c.small, value(2), big.size());
    for (int i = 0; i < 40; ++i) {
      for (const auto& topic : c.flooded) append_history(topic, value(100 + i), big.size());
    }
    EXPECT_EQ(replay(c.small, 10), (std::vector<std::int64_t>{1, 2}));
    for (const auto& topic : c.flooded) {
      const auto kept = replay(topic, 100);
      ASSERT_FALSE(kept.empty()) << topic;
      EXPECT_EQ(kept.back(), 139) << topic;
      if (c.channel_most) {
        EXPECT_LE(kept.size(), c.channel_most) << topic;
      }
    }
    EXPECT_LE(history_usage().bytes, 8000u + 2 * 600);
  }
}

TEST(History, ManyTrimmedEntriesDoNotGrowTheStore) {
  ScopedEnv env{{"CORVANE__WS_HISTORY_MAX", "2"}};
  const auto before = history_usage();
  for (int i = 0; i < 50'000; ++i) append_history("trim-o1/c", value(i), 8);
  const auto after = history_usage();
  EXPECT_EQ(after.entries - before.entries, 2u);
  EXPECT_EQ(replay("trim-o1/c", 5), (std::vector<std::int64_t>{49'998, 49'999}));
}

TEST(History, OrganizationBound) {
  const auto held = history_usage().organizations;
  ScopedEnv env{{"CORVANE__RT_MAX_ORGS", std::to_string(held + 1)}};
  append_history("orgs-new1/c", value(1), 1);
  append_history("orgs-new2/c", value(1), 1);
  append_history("orgs-new1/d", value(1), 1);
  EXPECT_EQ(replay("orgs-new1/c", 1).size(), 1u);
  EXPECT_EQ(replay("orgs-new1/d", 1).size(), 1u);
  EXPECT_TRUE(replay("orgs-new2/c", 1).empty());
}

}  // namespace
}  // namespace corvane::realtime
