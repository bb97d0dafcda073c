// The delay action: reading the value, choosing between sleeping and suspending, and the messages.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "deferred/delay.hpp"
#include "support.hpp"

namespace corvane::deferred {
namespace {

// "sleep <answer>", "suspend <n>" or the message.
std::string plan(std::string_view json, std::uint64_t max_secs = 300, bool store = true) {
  // An error comes back as its bare message, so refusals, sleeps and suspensions can all be
  // compared as one string in the table below.
  auto p = plan_delay(boost::json::parse(json), max_secs, store);
  if (!p) return p.error();
  if (auto* slept = std::get_if<DelayInProcess>(&*p)) return "sleep " + json::to_text(slept->answer);
  return "suspend " + std::to_string(std::get<DelaySuspend>(*p).seconds);
}

TEST(Delay, ValuesAndPlans) {
  // The limit of 300 seconds is inclusive: "5m" is 300000 ms and still sleeps, while "5m 1ms"
  // suspends, for 300 whole seconds with the odd millisecond dropped. A bare JSON number counts
  // milliseconds and must be written as a whole one, so 2000.0 is refused. A string needs a unit
  // unless it is "0". In the last case 366 days print as "1year 18h" because a year counts 365.25
  // days.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"("2s")", R"(sleep {"delayed_ms":2000})"},
      {"1500", R"(sleep {"delayed_ms":1500})"},
      {R"("1.5s")", R"(sleep {"delayed_ms":1500})"},
      {R"("0")", R"(sleep {"delayed_ms":0})"},
      {"0", R"(sleep {"delayed_ms":0})"},
      {R"("  2s ")", R"(sleep {"delayed_ms":2000})"},
      {R"("5m")", R"(sleep {"delayed_ms":300000})"},
      {R"("5m 1ms")", "suspend 300"},
      {R"("1d")", "suspend 86400"},
      {R"("2")", "invalid delay '2': time unit needed, for example 2sec or 2ms"},
      {R"("5x")",
       "invalid delay '5x': unknown time unit \"x\", supported units: ns, us/\u00b5s, ms, sec, "
       "min, hours, days, weeks, months, years (and few variations)"},
      {"-5", "invalid delay: -5 is not a whole number of milliseconds"},
      {"2.5", "invalid delay: 2.5 is not a whole number of milliseconds"},
      {"2000.0", "invalid delay: 2000.0 is not a whole number of milliseconds"},
      {"true", R"(delay must be a duration string ("2s") or a milliseconds number, got: true)"},
      {R"({"a":1})",
       R"(delay must be a duration string ("2s") or a milliseconds number, got: {"a":1})"},
      {R"("366d")",
       "delay 1year 18h is longer than the 11months 30days 3h 50m 24s ceiling for a suspended run"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(plan(value), expected) << value;
  // Ten minutes are 600 seconds, over the limit of 300. With no store the answer is an error, not
  // a suspension.
  EXPECT_EQ(plan(R"("10m")", 300, false),
            "delay 10m exceeds the in-process maximum of 5m (CORVANE__MAX_DELAY_SECS), and there "
            "is no durable run store to suspend the run into. Set CORVANE__DATABASE_URL so the "
            "scheduler can resume it, or shorten the delay.");
  // The limit is given in seconds, and 1500 ms is over 1 second. The suspension's length is cut to
  // whole seconds, not rounded up to 2.
  EXPECT_EQ(plan(R"("1500ms")", 1), "suspend 1");
}

TEST(Delay, SleepsShortDelaysInTheRun) {
  // No store is offered here, and none is needed for a delay short enough to sleep through.
  auto slept = core::block_on(testing::runtime(), run_delay_action(boost::json::value("20ms"), false));
  ASSERT_TRUE(slept) << slept.error();
  EXPECT_EQ(json::to_text(std::get<DelayInProcess>(*slept).answer), R"({"delayed_ms":20})");
  ::setenv("CORVANE__MAX_DELAY_SECS", "1", 1);
  // The variable has to be set while the action runs. It is removed before the assertions, since a
  // failing ASSERT would leave the test early and pass the 1 second limit on to later tests. The
  // 5000 ms then exceed the limit and become 5 seconds.
  auto suspended = core::block_on(testing::runtime(), run_delay_action(boost::json::value(5000), true));
  ::unsetenv("CORVANE__MAX_DELAY_SECS");
  ASSERT_TRUE(suspended) << suspended.error();
  EXPECT_EQ(std::get<DelaySuspend>(*suspended).seconds, 5u);
}

}  // namespace
}  // namespace corvane::deferred
