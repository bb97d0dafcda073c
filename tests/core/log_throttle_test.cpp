#include <gtest/gtest.h>

#include <chrono>
#include <source_location>
#include <string>

#include "core/log_throttle.hpp"
#include "support/log_lines.hpp"

namespace corvane::log {
namespace {

using namespace std::chrono_literals;

// One line per period: the first of a burst, then the first after the period has passed, which
// carries the number held back since the line before it.
TEST(LogThrottle, WritesOneEventPerPeriodCountingTheOthers) {
  Throttle throttle(10s);
  const auto start = Throttle::Clock::time_point{} + 1h;
  struct Step {
    Throttle::Clock::duration at;
    bool written;
    std::uint64_t held;
  };
  const Step steps[] = {{0s, true, 0},  {1s, false, 0},  {9s, false, 0}, {10s, true, 2},
                        {12s, false, 0}, {19s, false, 0}, {35s, true, 2}, {36s, false, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    std::uint64_t held = 99;
    EXPECT_EQ(throttle.admit(start + step.at, held), step.written);
    if (step.written) EXPECT_EQ(held, step.held);
  }
}

// Each call site has a throttle of its own, and one site's kinds of event each theirs.
TEST(LogThrottle, EachSiteAndEventIsThrottledOnItsOwn) {
  const auto here = std::source_location::current();
  const auto there = std::source_location::current();
  EXPECT_EQ(&throttle_at(here), &throttle_at(here));
  EXPECT_NE(&throttle_at(here), &throttle_at(there));
  EXPECT_NE(&throttle_at(here, 0), &throttle_at(here, 1));
  std::uint64_t held = 0;
  EXPECT_TRUE(throttle_at(here).admit(held));
  EXPECT_TRUE(throttle_at(there).admit(held));
  EXPECT_FALSE(throttle_at(here).admit(held));
}

// A burst of 200 events at one site writes the first, with its cause.
TEST(LogThrottle, ABurstAtOneSiteWritesItsFirstEventWithTheCause) {
  auto& lines = corvane::testing::LogLines::get();
  lines.clear();
  for (int i = 0; i < 200; ++i) {
    CORVANE_WARN_THROTTLED("corvane_test::throttle", "store unavailable",
                           {"error", "cause " + std::to_string(i)});
  }
  const auto events = lines.events("store unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("level"), "WARN");
  EXPECT_EQ(events[0].at("fields").at("error"), "cause 0");
  EXPECT_EQ(events[0].at("fields").at("suppressed"), 0);
}

}  // namespace
}  // namespace corvane::log
