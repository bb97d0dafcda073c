/*
 * Checks writing UTC timestamps and reading them back from text. The writing tests build a clock
 * time from a calendar day plus an offset and compare the whole string; the reading tests compare
 * seconds and nanoseconds, or the exact error text. Most cases sit in tables, so a new one is a
 * new row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <date/date.h>

#include "core/rfc3339.hpp"

namespace {

using namespace std::chrono;
using namespace date::literals;
namespace rfc = corvane::rfc3339;

// The sum is in nanoseconds and the cast cuts it to the clock's own tick, so the 1ns row below
// needs a clock that counts nanoseconds.
system_clock::time_point at(date::sys_days day, nanoseconds since_midnight) {
  return system_clock::time_point(duration_cast<system_clock::duration>(
      day.time_since_epoch() + since_midnight));
}

TEST(Rfc3339, LogTimestampHasSixTruncatedDigitsAndZ) {
  EXPECT_EQ(rfc::log_timestamp(at(2026_y / 1 / 5, 9h + 30min + 250ms)),
            "2026-01-05T09:30:00.250000Z");
  // Rounding would carry 999999999ns into the next second; cutting leaves .999999.
  EXPECT_EQ(rfc::log_timestamp(at(2026_y / 1 / 5, 999999999ns)), "2026-01-05T00:00:00.999999Z");
  EXPECT_EQ(rfc::log_timestamp(at(1970_y / 1 / 1, 0ns)), "1970-01-01T00:00:00.000000Z");
}

TEST(Rfc3339, FractionAndMarkVariants) {
  struct Case { nanoseconds sub; rfc::Fraction fraction; rfc::UtcMark mark; const char* text; };
  using F = rfc::Fraction;
  using M = rfc::UtcMark;
  // Auto writes the shortest of no, three, six or nine digits that loses nothing: 250ms gives
  // .250, 250001us gives .250001 and 1ns all nine. A fixed precision cuts instead, so Millis drops
  // the 7ns and None the 999ms.
  const Case cases[] = {
      {0ns, F::Auto, M::PlusZeros, "2024-05-01T12:00:03+00:00"},
      {250ms, F::Auto, M::PlusZeros, "2024-05-01T12:00:03.250+00:00"},
      {250001us, F::Auto, M::PlusZeros, "2024-05-01T12:00:03.250001+00:00"},
      {1ns, F::Auto, M::Z, "2024-05-01T12:00:03.000000001Z"},
      {42ms, F::Auto, M::Z, "2024-05-01T12:00:03.042Z"},
      {42ms + 7ns, F::Millis, M::PlusZeros, "2024-05-01T12:00:03.042+00:00"},
      {999ms, F::None, M::Z, "2024-05-01T12:00:03Z"},
      {5us, F::Nanos, M::Z, "2024-05-01T12:00:03.000005000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc::format_utc(at(2024_y / 5 / 1, 12h + 3s + c.sub), c.fraction, c.mark), c.text);
  }
  // Before the epoch the date and time still count forward within the day.
  EXPECT_EQ(rfc::format_utc(system_clock::time_point(-1ms), F::Millis, M::Z),
            "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ReadsOffsetsAndSeparators) {
  const auto ten_utc = sys_seconds(date::sys_days(2024_y / 5 / 1).time_since_epoch() + 10h);
  struct Case { const char* text; sys_seconds seconds; std::uint32_t nanos; };
  // The offset is subtracted to reach UTC: 12:00 at +02:00 and 08:30 at -01:30 are both 10:00.
  // Digits past the ninth are dropped, and second 60 becomes midnight of the next day.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", ten_utc, 0},
      {"2024-05-01t10:00:00z", ten_utc, 0},
      {"2024-05-01 12:00:00+02:00", ten_utc, 0},
      {"2024-05-01T08:30:00-01:30", ten_utc, 0},
      {"2024-05-01T09:00:00\xE2\x88\x92" "01:00", ten_utc, 0},  // Unicode minus sign
      {"2024-05-01T10:00:00.5Z", ten_utc, 500000000},
      {"2024-05-01T10:00:00.123456Z", ten_utc, 123456000},
      {"2024-05-01T10:00:00.123456789987Z", ten_utc, 123456789},
      {"2016-12-31T23:59:60Z", sys_seconds(date::sys_days(2017_y / 1 / 1).time_since_epoch()), 0},
      {"2024-02-29T00:00:00Z", sys_seconds(date::sys_days(2024_y / 2 / 29).time_since_epoch()), 0},
  };
  for (const auto& c : cases) {
    const auto got = rfc::parse(c.text);
    // Stops the test here on a failure, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->seconds, c.seconds) << c.text;
    EXPECT_EQ(got->nanos, c.nanos) << c.text;
  }
  // Half a millisecond before the epoch is second -1 plus 999500000ns, so -1000 + 999 = -1;
  // cutting toward zero would give 0.
  EXPECT_EQ(rfc::parse("1969-12-31T23:59:59.9995Z")->unix_millis(), -1);
  EXPECT_EQ(rfc::parse("1970-01-01T00:00:01.002Z")->unix_millis(), 1002);
}

TEST(Rfc3339, RefusalsNameTheFault) {
  const std::string short_input = "premature end of input";
  const std::string invalid = "input contains invalid characters";
  const std::string range = "input is out of range";
  struct Case { const char* text; std::string error; };
  // Which fault is named depends on how far reading got: month 13 is out of range even with
  // garbage after the T, while "+0000" fails on the missing colon and "+00" simply ends too soon.
  // Second 61 is refused although 60 is read.
  const Case cases[] = {
      {"", short_input},
      {"2024-05-01", short_input},
      {"2024-05-01 10:00:00+00", short_input},
      {"2024-05-01T10:00:00", short_input},
      {"2024-05-01T10:00:00.", short_input},
      {"2024-05-01T10:00:00+01:3", short_input},
      {"24-05-01T10:00:00Z", invalid},
      {"2024/05/01T10:00:00Z", invalid},
      {"2024-05-01X10:00:00Z", invalid},
      {"2024-05-01T10:00:00+0000", invalid},
      {"2024-05-01T10:00:00.Z", invalid},
      {"2024-05-01T10:00:00 UTC", invalid},
      {"2024-05-01T10:0:00Z", invalid},
      {"2024-13-01T10:00:00Z", range},
      {"2024-13-01Tgarbage", range},
      {"2024-00-01T10:00:00Z", range},
      {"2023-02-29T10:00:00Z", range},
      {"2024-04-31T10:00:00Z", range},
      {"2024-05-01T24:00:00Z", range},
      {"2024-05-01T10:60:00Z", range},
      {"2024-05-01T10:00:61Z", range},
      {"2024-05-01T10:00:00+24:00", range},
      {"2024-05-01T10:00:00+01:60", range},
      {"2024-05-01T10:00:00Z ", "trailing input"},
      {"2024-05-01T10:00:00+01:00x", "trailing input"},
  };
  for (const auto& c : cases) {
    const auto got = rfc::parse(c.text);
    // The error may only be read when there is no value, so an accepted text ends the test.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

}  // namespace
