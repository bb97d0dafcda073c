/*
 * Drives FunctionFilters with a clock fixed at kNow, so filters that count from the present give
 * the same answer on every run. Most tests are tables of a step, an input text and the expected
 * outcome; check_cases hands them to testing::check_steps, which parses and applies each step and
 * flattens the value or first error into one string. run() does this for a single value, which
 * need not be text. The last tests also call parse_date_expression and format_instant directly.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "template_sources/date_functions.hpp"
#include "filter_cases.hpp"
#include "template_sources/function_filters.hpp"

namespace corvane::template_sources {
namespace {

using templates::TemplateValue;

// 2024-03-10T12:00:00Z, a Sunday: "now" for every filter below.
constexpr std::int64_t kNow = 1'710'072'000'000;

FunctionFilters fixed_clock_filters() {
  return FunctionFilters([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow));
  });
}

// Takes a TemplateValue where the tables hold only text, so a number can be passed in as well. A
// step that does not parse gives "parse error: ", one that fails when applied gives "error: ".
std::string run(std::string_view step, TemplateValue value) {
  return testing::run_step(fixed_clock_filters(), step, std::move(value));
}

using testing::Case;

void check_cases(const std::vector<Case>& cases) {
  testing::check_steps(fixed_clock_filters(), cases);
}

// Bare digits are told apart by length: 10 are read as seconds and 13 as milliseconds, while 9, 11
// or a leading minus are refused. Offsets are applied, so 10:00+02:00 is 08:00 UTC. Half a second
// before 1970 gives -1, which means seconds are rounded down and not towards zero.
TEST(DateFilters, ReadDateTextsInEveryAcceptedForm) {
  check_cases({
      {"epoch", "2024-03-05", "1709596800"},
      {"epoch", "1709596800", "1709596800"},
      {"epoch", "1709596800000", "1709596800"},
      {"epoch", "\"2024-03-05T10:00:00Z\"", "1709632800"},
      {"epoch", "2024-03-05T10:00:00+02:00", "1709625600"},
      {"epoch", "2024-03-05 10:00", "1709632800"},
      {"epoch", "2024/03/05 10:00:00", "1709632800"},
      {"epoch", "Tue, 05 Mar 2024 10:00:00 +0000", "1709632800"},
      {"epoch", "5 Mar 24 12:00 +0200", "1709632800"},
      {"epoch", "Tue, 05 Mar 2024 05:00:00 EST", "1709632800"},
      {"epoch", "1969-12-31T23:59:59.500Z", "-1"},
      {"epoch", "170959680", "error: epoch: cannot parse '170959680' as a date"},
      {"epoch", "17095968000", "error: epoch: cannot parse '17095968000' as a date"},
      {"epoch", "-1709596800", "error: epoch: cannot parse '-1709596800' as a date"},
      {"date_part('day')", "05/03/2024", "error: date_part: cannot parse '05/03/2024' as a date"},
  });
  EXPECT_EQ(run("epoch", TemplateValue{1709596800.0}), "1709596800");
}

// Weeks start on Monday, so Sunday 2024-03-10 goes back to 03-04, and 'm' is the minute, not the
// month. In New York that Sunday starts at UTC-5 (05:00Z) and ends at UTC-4 (03:59:59.999Z). In
// November the hour from 01:00 occurs twice, so it spans 05:00Z to 06:59:59.999Z. The Apia error
// names midnight of the 30th for an instant on the 29th: the end of a day is derived from the
// start of the next one.
TEST(DateFilters, TruncateAndExtendAcrossClockChanges) {
  check_cases({
      {"start_of('week')", "2024-03-10T12:00:00Z", "2024-03-04T00:00:00.000Z"},
      {"end_of('month')", "2024-02-10", "2024-02-29T23:59:59.999Z"},
      {"start_of('m')", "2024-02-10T10:11:12.345Z", "2024-02-10T10:11:00.000Z"},
      {"start_of('ms')", "2024-02-10T10:11:12.345Z", "2024-02-10T10:11:12.345Z"},
      {"end_of('ms')", "2024-02-10T10:11:12.345Z", "2024-02-10T10:11:12.345Z"},
      {"start_of('quarter')", "2024-08-10T10:00:00Z", "2024-07-01T00:00:00.000Z"},
      {"end_of('year')", "2024-08-10T10:00:00Z", "2024-12-31T23:59:59.999Z"},
      // A local day of 23 hours.
      {"start_of('day', 'America/New_York')", "2024-03-10T12:00:00Z", "2024-03-10T05:00:00.000Z"},
      {"end_of('day', 'America/New_York')", "2024-03-10T12:00:00Z", "2024-03-11T03:59:59.999Z"},
      // The repeated hour: start from the first 01:00, end after the second 01:59.
      {"start_of('hour', 'America/New_York')", "2024-11-03T06:30:00Z", "2024-11-03T05:00:00.000Z"},
      {"end_of('hour', 'America/New_York')", "2024-11-03T05:30:00Z", "2024-11-03T06:59:59.999Z"},
      // Midnight skipped in Santiago (00:00 became 01:00 on 2023-09-03): the day starts at 01:00.
      {"start_of('day', 'America/Santiago')", "2023-09-03T12:00:00Z", "2023-09-03T04:00:00.000Z"},
      // Samoa skipped the whole of 2011-12-30: no local time within three hours exists.
      {"end_of('day', 'Pacific/Apia')", "2011-12-29T22:00:00Z",
       "error: end_of: '2011-12-30 00:00:00' does not exist in timezone 'Pacific/Apia'"},
      {"start_of('fortnight')", "2024-03-10",
       "error: start_of: 'fortnight' is not a unit \u2014 use second, minute, hour, day, week, "
       "month, quarter or year"},
      {"start_of('day', 'Mars/Olympus')", "2024-03-10",
       "error: start_of: unknown timezone 'Mars/Olympus'"},
      // The zone is checked before the unit.
      {"end_of('fortnight', 'Mars/Olympus')", "2024-03-10",
       "error: end_of: unknown timezone 'Mars/Olympus'"},
      {"start_of", "2024-03-10", "parse error: Unknown filter: start_of"},
      {"start_of()", "2024-03-10", "parse error: start_of: needs a unit, e.g. start_of('day')"},
  });
}

// Weeks follow ISO 8601, where the days around New Year may belong to the neighbouring year:
// 2021-01-01 is in week 53 and 2024-12-30 in week 1. Sunday is day 7. A zone is applied before the
// part is read: 20:00Z on a Friday is already 05:00 on Saturday in Tokyo, hence a weekend.
TEST(DateFilters, PartsIsoWeeksAndWeekends) {
  check_cases({
      {"date_part('dow')", "2024-03-10", "7"},
      {"date_part('week')", "2021-01-01", "53"},
      {"date_part('iso_week')", "2024-12-30", "1"},
      {"date_part('week')", "2026-01-01", "1"},
      {"date_part('w')", "2020-12-31", "53"},
      {"date_part('m')", "2024-03-10T12:34:56Z", "34"},
      {"date_part('MONTH')", "2024-03-10T12:34:56Z", "3"},
      {"date_part('q')", "2024-11-10", "4"},
      {"date_part('doy')", "2024-12-31", "366"},
      {"date_part('ms')", "2024-12-31T00:00:00.250Z", "250"},
      {"date_part('hour', 'Asia/Kolkata')", "2024-12-31T20:00:00Z", "1"},
      {"date_part('era')", "2024-12-31",
       "error: date_part: 'era' is not a date part \u2014 use year, quarter, month, day, hour, "
       "minute, second, millisecond, weekday, week or day_of_year"},
      {"is_weekend('Asia/Tokyo')", "2024-03-08T20:00:00Z", "bool:true"},
      {"is_weekend", "2024-03-08T20:00:00Z", "bool:false"},
  });
}

// Zone names must match in case, while span units need not, as '2W' shows. A span without a unit
// counts seconds, so 90 adds a minute and a half, and only whole counts are accepted. Messages
// from date_sub carry the name date_add.
TEST(DateFilters, FormatsZonesAndSpans) {
  check_cases({
      {"date_tz('Europe/Paris')", "2024-07-01T12:00:00Z", "2024-07-01T14:00:00+02:00"},
      {"date_tz('europe/paris')", "2024-07-01T12:00:00Z",
       "error: date_tz: unknown timezone 'europe/paris'"},
      {"date_format('%d.%m.%Y %H:%M')", "2024-03-05T23:30:00Z", "05.03.2024 23:30"},
      {"date_format('%d.%m.%Y %H:%M', 'Europe/Berlin')", "2024-03-05T23:30:00Z", "06.03.2024 00:30"},
      {"date_format('%Y-%m-%dT%H:%M:%S%.3f %Z %z %%')", "2024-07-01T12:00:00.042Z",
       "2024-07-01T12:00:00.042 UTC +0000 %"},
      {"date_format('%Z %:z', 'Europe/Paris')", "2024-01-01T12:00:00Z", "CET +01:00"},
      {"date_format('%A %b %e')", "2024-03-05", "Tuesday Mar  5"},
      {"date_format('%Q')", "2024-03-05", "error: date_format: unsupported format directive '%Q'"},
      {"date_add(90)", "2024-03-05T10:00:00Z", "2024-03-05T10:01:30.000Z"},
      {"date_add('-1d')", "2024-03-05T10:00:00Z", "2024-03-04T10:00:00.000Z"},
      {"date_sub('1d')", "2024-03-05T10:00:00Z", "2024-03-04T10:00:00.000Z"},
      {"date_add('2W')", "2024-03-05T10:00:00Z", "2024-03-19T10:00:00.000Z"},
      {"date_add('1.5h')", "2024-03-05",
       "error: date_add: '1.5h' is not a span \u2014 try 90s, 15m, 12h, 7d or 2w"},
      {"date_sub('1 month')", "2024-03-05",
       "error: date_add: '1 month' is not a span \u2014 try 90s, 15m, 12h, 7d or 2w"},
      {"date_sub('1d')", "soon", "error: date_add: cannot parse 'soon' as a date"},
  });
}

// Counts are whole units cut towards zero: 23 hours ago is 0 days, and 25 hours ahead is -1 and
// not -2. Without an argument, since counts days.
TEST(DateFilters, CountFromAndToTheInjectedNow) {
  check_cases({
      {"days_since", "2024-03-09T13:00:00Z", "0"},   // 23 hours ago
      {"days_since", "2024-03-09T11:00:00Z", "1"},   // 25 hours ago
      {"days_since", "2024-03-11T13:00:00Z", "-1"},  // 25 hours ahead
      {"since", "2024-03-08T12:00:00Z", "2"},
      {"since('')", "2024-03-10T11:59:00Z", "60"},
      {"until('h')", "2024-03-10T13:30:00Z", "1"},
      {"since('h')", "2024-03-10T13:30:00Z", "-1"},
      {"since('month')", "2024-03-10T13:30:00Z",
       "error: since: 'month' is not a unit \u2014 use milliseconds, seconds, minutes, hours, days or "
       "weeks"},
  });
}

// On a variable's value, the failure names the variable.
TEST(DateFilters, HiddenValuesAreNamedByTheirReference) {
  const std::string reference = "var::key";
  // While this object lives, messages name the reference in place of the value, so the value's
  // text must not show up in either error. The second check covers a filter that does not deal
  // with dates.
  const templates::HiddenValueScope hidden(reference);
  EXPECT_EQ(run("epoch", std::string("Secret_9f3a")),
            "error: epoch: cannot parse 'var::key' as a date");
  EXPECT_EQ(run("number_format(2)", std::string("Secret_9f3a")),
            "error: number_format: Cannot convert 'var::key' to number");
}

TEST(DateFilters, OtherNamesAreNotServedHere) {
  // The outcome starts with "error: " and not "parse error: ", so the step parses and it is apply
  // that refuses the name.
  EXPECT_EQ(run("upper", std::string("x")), "error: upper: not available");
}

// Case and outer spaces do not matter, but the span must follow now directly: "now +1d" is refused
// with nullopt. Two weeks are 14 times 86,400,000 milliseconds. A plain date is read as midnight
// UTC.
TEST(DateExpressions, NowWithSpans) {
  EXPECT_EQ(parse_date_expression("now", kNow), kNow);
  EXPECT_EQ(parse_date_expression(" NOW ", kNow), kNow);
  EXPECT_EQ(parse_date_expression("now-2w", kNow), kNow - 14 * 86'400'000LL);
  EXPECT_EQ(parse_date_expression("NOW+90s", kNow), kNow + 90'000);
  EXPECT_EQ(parse_date_expression("now+", kNow), std::nullopt);
  EXPECT_EQ(parse_date_expression("now+abc", kNow), std::nullopt);
  EXPECT_EQ(parse_date_expression("now +1d", kNow), std::nullopt);
  EXPECT_EQ(parse_date_expression("2024-03-05", kNow), 1'709'596'800'000LL);
}

// Each check goes past a limit and expects an error value, not an exception. 9999-01-01 is
// 253,370,764,800,000 ms, and 2,000,000 weeks add 1,209,600,000,000,000, which gives the number in
// the message. 32767 is the last year std::chrono::year holds, so the start of the following year,
// needed for the end of this one, cannot be formed.
TEST(DateFormatting, InstantsBeyondTheCalendarFailWithoutEndingTheProcess) {
  auto out = format_instant(9'000'000'000'000'000'000LL, "%Y", std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "9000000000000000000 is not a valid instant");
  EXPECT_EQ(run("date_add('2000000w')", "9999-01-01"),
            "error: date_add: 1462970764800000 is not a valid instant");
  EXPECT_EQ(run("end_of('year')", "+32767-06-01T00:00:00"),
            "error: end_of: cannot advance by 'year'");
}

}  // namespace
}  // namespace corvane::template_sources
