/*
 * Checks the cron parser and the time zone name lookup against fixed tables of input and expected
 * result. A parsed expression holds one 64-bit mask per field, in which bit n stands for the value
 * n, so the parse tests build the masks they expect with two small helpers and compare whole
 * fields. Refused expressions are compared by their full error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/cron.hpp"
#include "core/time_zone_names.hpp"

namespace corvane {
namespace {

// Sets one bit per listed value, so {0, 15} gives 0x8001; order and repeats make no difference.
// Values must stay below 64, the width of the mask.
std::uint64_t bits(std::initializer_list<unsigned> values) {
  std::uint64_t out = 0;
  for (unsigned v : values) out |= std::uint64_t{1} << v;
  return out;
}

// Both ends are included: range(1, 3) sets bits 1, 2 and 3, which is 0xE. The step must not be
// zero, or the loop would never end.
std::uint64_t range(unsigned first, unsigned last, unsigned step = 1) {
  std::uint64_t out = 0;
  for (unsigned v = first; v <= last; v += step) out |= std::uint64_t{1} << v;
  return out;
}

TEST(CronFields, SplitAtRunsOfUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(cron::split_fields(""), V{});
  EXPECT_EQ(cron::split_fields(" \t\n"), V{});
  EXPECT_EQ(cron::split_fields("0 9\t\t*\n* *"), (V{"0", "9", "*", "*", "*"}));
  // No-break space and ideographic space separate too; other non-ASCII text stays inside a field.
  EXPECT_EQ(cron::split_fields("\u00a00\u30009 \u00e9"), (V{"0", "9", "\u00e9"}));
}

TEST(CronParse, FieldSyntax) {
  auto e = cron::parse("0 */15 9-17 1,15 JAN-mar mon-FRI");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->seconds, bits({0}));
  EXPECT_EQ(e->minutes, bits({0, 15, 30, 45}));
  EXPECT_EQ(e->hours, range(9, 17));
  EXPECT_EQ(e->days_of_month, bits({1, 15}));
  EXPECT_EQ(e->months, range(1, 3));
  // Days count from Monday as 1, so mon-FRI is 1 to 5 and Sunday is 7, not 0.
  EXPECT_EQ(e->days_of_week, range(1, 5));
  EXPECT_FALSE(e->any_day_of_month);
  EXPECT_FALSE(e->any_day_of_week);

  auto every = cron::parse("* * * ? * *");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->seconds, range(0, 59));
  EXPECT_EQ(every->days_of_month, range(1, 31));
  EXPECT_EQ(every->days_of_week, range(1, 7));
  // The mask alone can't tell a wildcard from 1-31 written out; this flag records it, for ? as
  // well as *.
  EXPECT_TRUE(every->any_day_of_month);
  EXPECT_TRUE(every->any_day_of_week);

  // A single value with a step runs to the end of the field; full names count as names.
  auto stepped = cron::parse("0 5/20 0 * December Sunday");
  ASSERT_TRUE(stepped);
  // From 5 in steps of 20: 5, 25, 45; the next, 65, is past 59.
  EXPECT_EQ(stepped->minutes, bits({5, 25, 45}));
  EXPECT_EQ(stepped->months, bits({12}));
  EXPECT_EQ(stepped->days_of_week, bits({7}));
}

TEST(CronParse, RefusalsNameTheField) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"0 9 * * 0", "expected 6 fields, found 5"},
      {"0 0 9 * * 0", "day of week: 0 is below the minimum 1"},
      {"0 0 9 * * 8", "day of week: 8 is above the maximum 7"},
      {"0 60 * * * *", "minute: 60 is above the maximum 59"},
      {"0 0 24 * * *", "hour: 24 is above the maximum 23"},
      {"0 0 0 0 * *", "day of month: 0 is below the minimum 1"},
      {"0 0 0 * 13 *", "month: 13 is above the maximum 12"},
      {"0 */0 * * * *", "minute: a step of zero is not allowed"},
      {"0 5-1 * * * *", "minute: range start 5 is after its end 1"},
      {"0 1,,2 * * * *", "minute: empty list item"},
      {"0 MON * * * *", "minute: invalid value 'MON'"},
      {"0 * * * * L", "day of week: invalid value 'L'"},
      {"0 ? * * * *", "minute: invalid value '?'"},
      {"0 */x * * * *", "minute: invalid step 'x'"},
      {"0 -1 * * * *", "minute: invalid value ''"},
  };
  for (const auto& c : cases) {
    auto e = cron::parse(c.text);
    // The error may be read only after a failed parse, so a text that parses ends the test here.
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.error) << c.text;
  }
}

TEST(TimeZoneNames, ExactNamesOfTheDatabase) {
  for (const char* name : {"UTC", "Etc/UTC", "America/New_York", "Europe/Berlin", "US/Eastern"}) {
    EXPECT_TRUE(time_zone::is_known_name(name)) << name;
  }
  // Near misses: wrong case, stray spaces, names of files often kept beside the zone data, and
  // paths that would resolve to a real zone.
  for (const char* name : {"", "utc", "america/new_york", " UTC", "UTC ", "Mars/Olympus",
                           "localtime", "zone.tab", "../UTC", "Etc/../UTC"}) {
    EXPECT_FALSE(time_zone::is_known_name(name)) << name;
  }
}

}  // namespace
}  // namespace corvane
