// Trace windows: opening and replacing, the settings, expiry, and slots taken by runs racing for
// the last one.

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/trace_registry.hpp"

namespace corvane::trace {
namespace {

constexpr const char* kOrg = "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e";
const Uuid kOrgId = *parse_uuid(kOrg);

class TraceRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_trace_windows();
    ::unsetenv("CORVANE__TRACE_COUNT");
    ::unsetenv("CORVANE__TRACE_PERIOD_SECS");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(TraceRegistry, SettingsTable) {
  struct Case {
    const char* count;
    std::uint64_t expected;
  };
  for (auto [value, expected] : {Case{nullptr, 10}, Case{"0", 10}, Case{"abc", 10}, Case{" 5", 10},
                                 Case{"+7", 7}, Case{"3", 3}, Case{"99999999999999999999", 10}}) {
    if (value) {
      ::setenv("CORVANE__TRACE_COUNT", value, 1);
    } else {
      ::unsetenv("CORVANE__TRACE_COUNT");
    }
    EXPECT_EQ(trace_count_setting(), expected) << (value ? value : "unset");
  }
  ::setenv("CORVANE__TRACE_PERIOD_SECS", "0", 1);
  EXPECT_EQ(trace_period_setting().count(), 0);
  ::setenv("CORVANE__TRACE_PERIOD_SECS", "x", 1);
  EXPECT_EQ(trace_period_setting().count(), 120);
  ::setenv("CORVANE__TRACE_PERIOD_SECS", "+18446744073709551615", 1);
  EXPECT_GT(trace_period_setting().count(), 0);  // clamped, never overflowing the clock
  EXPECT_TRUE(register_trace_window(kOrg, "huge"));
  EXPECT_TRUE(trace_window_open("huge", kOrgId));
}

TEST_F(TraceRegistry, OrganizationFormsAndRefusal) {
  for (const char* org : {"0b1c7d2e4f6a4b8c9d0e1f2a3b4c5d6e", "{0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e}",
                          "urn:uuid:0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e", kOrg}) {
    EXPECT_EQ(register_trace_window(org, "c"), "accepted") << org;
  }
  auto refused = register_trace_window("nope", "other");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Invalid org_uuid: ")) << refused.error();
  EXPECT_FALSE(trace_window_open("other", kOrgId));
}

TEST_F(TraceRegistry, SlotsThenGoneAndReplacement) {
  ::setenv("CORVANE__TRACE_COUNT", "2", 1);
  ASSERT_TRUE(register_trace_window(kOrg, "cfg"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(trace_window_open("cfg", kOrgId));  // takes nothing
  auto first = take_trace_slot("cfg", kOrgId);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 2u);
  EXPECT_EQ(first->period.count(), 120);
  // Registering again resets the slots.
  ASSERT_TRUE(register_trace_window(kOrg, "cfg"));
  EXPECT_TRUE(take_trace_slot("cfg", kOrgId));
  EXPECT_TRUE(take_trace_slot("cfg", kOrgId));  // the last one removes the window
  EXPECT_FALSE(trace_window_open("cfg", kOrgId));
  EXPECT_FALSE(take_trace_slot("cfg", kOrgId));
  // One UUID written two ways is two keys.
  ASSERT_TRUE(register_trace_window(kOrg, "ABC"));
  EXPECT_FALSE(trace_window_open("abc", kOrgId));
}

// A window belongs to the organization that opened it: runs of another organization neither see
// it nor take its slots, whatever form the opener's UUID was written in.
TEST_F(TraceRegistry, WindowsBelongToTheirOrganization) {
  const Uuid other = *parse_uuid("6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d");
  ASSERT_TRUE(register_trace_window("0B1C7D2E4F6A4B8C9D0E1F2A3B4C5D6E", "mine"));
  EXPECT_FALSE(trace_window_open("mine", other));
  EXPECT_FALSE(take_trace_slot("mine", other));
  EXPECT_TRUE(trace_window_open("mine", kOrgId));
  EXPECT_TRUE(take_trace_slot("mine", kOrgId));
  // Opened again by the other organization, it is that organization's alone.
  ASSERT_TRUE(register_trace_window(to_string(other), "mine"));
  EXPECT_FALSE(take_trace_slot("mine", kOrgId));
  EXPECT_TRUE(take_trace_slot("mine", other));
}

TEST_F(TraceRegistry, ZeroPeriodNeverOpensAndExpiredEntriesGo) {
  ::setenv("CORVANE__TRACE_PERIOD_SECS", "0", 1);
  ASSERT_TRUE(register_trace_window(kOrg, "z"));
  EXPECT_FALSE(trace_window_open("z", kOrgId));
  EXPECT_EQ(trace_window_entries(), 1u);
  EXPECT_FALSE(take_trace_slot("z", kOrgId));
  EXPECT_EQ(trace_window_entries(), 0u);
  // Registrations drop the spent windows they meet, so names seen once do not pile up.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(register_trace_window(kOrg, "k" + std::to_string(i)));
  EXPECT_LE(trace_window_entries(), 64u);
}

TEST_F(TraceRegistry, RacingRunsShareTheLastSlot) {
  ::setenv("CORVANE__TRACE_COUNT", "1", 1);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(register_trace_window(kOrg, "race"));
    std::atomic<int> granted{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i) {
      runs.emplace_back([&] {
        if (take_trace_slot("race", kOrgId)) granted.fetch_add(1);
      });
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_FALSE(trace_window_open("race", kOrgId));
  }
}

}  // namespace
}  // namespace corvane::trace
