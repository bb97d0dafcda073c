// Due times of cron expressions in their zones, with the daylight-saving rule: a fixed hour runs
// once on the fall-back day and at the first instant after the gap on the spring-forward day; an
// hour of "*" follows real time.

#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include "core/cron.hpp"
#include "core/rfc3339.hpp"
#include "scheduler/cron_schedule.hpp"

namespace corvane::scheduler {
namespace {

using std::chrono::sys_seconds;

sys_seconds at(std::string_view text) {
  auto parsed = rfc3339::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? parsed->seconds : sys_seconds{};
}

std::string text_of(sys_seconds t) {
  return rfc3339::format_utc(t, rfc3339::Fraction::None, rfc3339::UtcMark::Z);
}

// The next `count` due times after `from`, as UTC texts.
std::vector<std::string> due_times(std::string_view five_fields, std::optional<std::string_view> zone,
                                   std::string_view from, int count) {
  auto expression = cron::parse("0 " + std::string(five_fields));
  EXPECT_TRUE(expression) << five_fields;
  std::vector<std::string> out;
  auto cursor = at(from);
  for (int i = 0; i < count; ++i) {
    auto due = next_due(*expression, zone_or_utc(zone), cursor);
    if (!due) break;
    out.push_back(text_of(*due));
    cursor = *due;
  }
  return out;
}

using Times = std::vector<std::string>;

TEST(NextDue, PlainTimesInTheirZone) {
  // Monday 02:30: in UTC, then in Berlin (CET in January, CEST in July).
  EXPECT_EQ(due_times("30 2 * * MON", std::nullopt, "2025-01-01T00:00:00Z", 2),
            (Times{"2025-01-06T02:30:00Z", "2025-01-13T02:30:00Z"}));
  EXPECT_EQ(due_times("30 2 * * 1", "Europe/Berlin", "2025-01-01T00:00:00Z", 1),
            (Times{"2025-01-06T01:30:00Z"}));
  EXPECT_EQ(due_times("30 2 * * 1", "Europe/Berlin", "2025-07-01T00:00:00Z", 1),
            (Times{"2025-07-07T00:30:00Z"}));
  // An unknown zone runs in UTC.
  EXPECT_EQ(due_times("30 2 * * 1", "Mars/Olympus", "2025-01-01T00:00:00Z", 1),
            (Times{"2025-01-06T02:30:00Z"}));
  // Strictly after: a due time equal to the start is not given again.
  EXPECT_EQ(due_times("*/15 * * * *", std::nullopt, "2025-01-01T10:15:00Z", 2),
            (Times{"2025-01-01T10:30:00Z", "2025-01-01T10:45:00Z"}));
  // Day of month and day of week both restricted: either matches.
  EXPECT_EQ(due_times("0 9 13 * FRI", std::nullopt, "2025-06-01T00:00:00Z", 3),
            (Times{"2025-06-06T09:00:00Z", "2025-06-13T09:00:00Z", "2025-06-20T09:00:00Z"}));
  // Month ends and leap days.
  EXPECT_EQ(due_times("0 0 29 2 *", std::nullopt, "2025-01-01T00:00:00Z", 1),
            (Times{"2028-02-29T00:00:00Z"}));
}

TEST(NextDue, SecondsFieldsAndNever) {
  auto every_ten = cron::parse("*/10 * * * * *");
  ASSERT_TRUE(every_ten);
  EXPECT_EQ(text_of(*next_due(*every_ten, zone_or_utc(std::nullopt), at("2025-01-01T00:00:05Z"))),
            "2025-01-01T00:00:10Z");
  auto never = cron::parse("0 0 0 30 2 *");
  ASSERT_TRUE(never);
  EXPECT_FALSE(next_due(*never, zone_or_utc(std::nullopt), at("2025-01-01T00:00:00Z")));
}

// Berlin: 2025-03-30 02:00 CET -> 03:00 CEST (01:00 UTC); 2025-10-26 03:00 CEST -> 02:00 CET
// (01:00 UTC). New York: 2025-03-09 02:00 EST -> 03:00 EDT (07:00 UTC); 2025-11-02 02:00 EDT ->
// 01:00 EST (06:00 UTC).
TEST(NextDue, DaylightSavingRule) {
  struct Case {
    std::string_view cron;
    std::string_view zone;
    std::string_view from;
    Times expected;
    std::string_view why;
  };
  const Case cases[] = {
      {"30 2 * * *", "Europe/Berlin", "2025-03-29T12:00:00Z",
       {"2025-03-30T01:00:00Z", "2025-03-31T00:30:00Z"},
       "the missing 02:30 runs at 03:00 CEST, the first instant after the gap"},
      {"0,30 2 * * *", "Europe/Berlin", "2025-03-29T12:00:00Z",
       {"2025-03-30T01:00:00Z", "2025-03-31T00:00:00Z"},
       "two missing times of one gap run once after it"},
      {"30 2 * * *", "Europe/Berlin", "2025-10-25T12:00:00Z",
       {"2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"},
       "the doubled 02:30 runs once, at its first occurrence (CEST)"},
      {"30 * * * *", "Europe/Berlin", "2025-03-29T23:00:00Z",
       {"2025-03-29T23:30:00Z", "2025-03-30T00:30:00Z", "2025-03-30T01:30:00Z"},
       "every hour follows real time: no 02:30 on the spring-forward day"},
      {"30 * * * *", "Europe/Berlin", "2025-10-25T23:00:00Z",
       {"2025-10-25T23:30:00Z", "2025-10-26T00:30:00Z", "2025-10-26T01:30:00Z",
        "2025-10-26T02:30:00Z"},
       "every hour follows real time: the doubled 02:30 runs twice"},
      {"*/20 * * * *", "Europe/Berlin", "2025-10-26T00:50:00Z",
       {"2025-10-26T01:00:00Z", "2025-10-26T01:20:00Z"},
       "just before falling back, the repeated hour's times come next"},
      {"30 2 * * *", "America/New_York", "2025-03-08T12:00:00Z",
       {"2025-03-09T07:00:00Z", "2025-03-10T06:30:00Z"},
       "New York's missing 02:30 runs at 03:00 EDT"},
      {"30 1 * * *", "America/New_York", "2025-11-01T12:00:00Z",
       {"2025-11-02T05:30:00Z", "2025-11-03T06:30:00Z"},
       "New York's doubled 01:30 runs once, in EDT"},
      {"15 * * * *", "America/New_York", "2025-11-02T04:00:00Z",
       {"2025-11-02T04:15:00Z", "2025-11-02T05:15:00Z", "2025-11-02T06:15:00Z",
        "2025-11-02T07:15:00Z"},
       "hourly in New York runs at 01:15 EDT and 01:15 EST"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due_times(c.cron, c.zone, c.from, static_cast<int>(c.expected.size())), c.expected)
        << c.why;
  }
}

}  // namespace
}  // namespace corvane::scheduler
