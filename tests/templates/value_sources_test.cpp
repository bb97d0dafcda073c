/*
 * Checks how template sources become values: spans turn into milliseconds, timestamp references
 * into text, and environment or local variables into strings. The timestamp tests read the system
 * clock themselves, so they compare within a slack or against both sides of midnight. The variable
 * tests change the process environment and do not restore it, and the last one also installs a
 * file lookup that it clears as its final step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "templates/span.hpp"
#include "templates/value_sources.hpp"

namespace {

using namespace corvane::templates;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_date(std::int64_t seconds) {
  // floor rounds towards the earlier day, so -1 second gives 1969-12-31; a cast that truncates
  // towards zero would give 1970-01-01.
  const std::chrono::sys_days day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds(seconds)});
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

TEST(ParseSpan, Forms) {
  struct Case { const char* text; std::optional<std::int64_t> millis; };
  // A number without a unit counts seconds: "90" gives 90'000 ms. Fractions and a unit without a
  // number give nullopt, and so does overflow: 99999999999999999 days is about 8.6e24 ms, beyond
  // the int64 limit of about 9.2e18.
  const Case cases[] = {
      {"90s", 90'000}, {"15m", 900'000}, {"5 min", 300'000}, {"-5m", -300'000},
      {"90", 90'000},  {"2w", 1'209'600'000}, {"1.5h", std::nullopt}, {"m", std::nullopt},
      {"5 months", std::nullopt}, {"", std::nullopt}, {"+3ms", 3},
      {"99999999999999999d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_span(c.text), c.millis) << c.text;
}

TEST(TimestampReference, CountsAndOffsets) {
  // Whole seconds may tick between the two clock reads; allow one second of drift.
  auto near = [](std::string_view ref, std::int64_t expected, std::int64_t slack) {
    auto out = resolve_timestamp_reference(ref);
    // ASSERT leaves just this lambda, so a failed reference skips its own comparison while the
    // test goes on to the next one.
    ASSERT_TRUE(out) << ref;
    const auto got = std::stoll(*out);
    EXPECT_LE(std::llabs(got - expected), slack) << ref << " gave " << *out;
  };
  const auto s = now_seconds();
  near("timestamp:", s, 2);
  near("timestamp:s", s, 2);
  near("timestamp: date", s, 2);
  near("timestamp:ms", s * 1000, 3000);
  // After ms a bare offset counts milliseconds, while for a date, below, the bare 86400 counts
  // seconds and moves it by one day.
  near("timestamp:ms+1500", s * 1000 + 1500, 3000);
  // The 1.5 second offset may land on s + 1 or s + 2, depending on the fraction of the current
  // second; the slack covers both.
  near("timestamp:+1500ms", s + 1, 2);
  near("timestamp:ns-1s", (s - 1) * 1'000'000'000, 3'000'000'000);
  for (const char* ref : {"timestamp:date+1d", "timestamp:date+86400"}) {
    // The day may turn between the reads: either side of midnight is right.
    const auto before = utc_date(now_seconds() + 86400);
    const auto got = *resolve_timestamp_reference(ref);
    const auto after = utc_date(now_seconds() + 86400);
    EXPECT_TRUE(got == before || got == after) << ref << " gave " << got;
  }
  EXPECT_EQ(resolve_timestamp_reference("timestamp:datetime")->size(), 16u);
  const auto tz = *resolve_timestamp_reference("timestamp:datetimetz");
  EXPECT_EQ(tz.size(), 22u);
  EXPECT_TRUE(tz.ends_with("UTC")) << tz;
  EXPECT_TRUE(resolve_timestamp_reference("timestamp:datetimeutctz")->ends_with("Z"));
}

TEST(TimestampReference, Failures) {
  EXPECT_EQ(resolve_timestamp_reference("timestamp:date+1.5h").error(),
            "timestamp: '1.5h' is not a span \u2014 try 90s, 15m, 12h, 7d or 2w");
  // A sign with nothing after it is an error, not an offset of zero.
  EXPECT_EQ(resolve_timestamp_reference("timestamp:ms+").error(),
            "timestamp: '' is not a span \u2014 try 90s, 15m, 12h, 7d or 2w");
  EXPECT_EQ(resolve_timestamp_reference("timestamp:ms+12345678901234567890").error(),
            "timestamp: '12345678901234567890' is not a whole number");
  // The largest int64 is refused as a date offset but accepted for a millisecond count, even
  // though adding it to the current time goes past int64.
  EXPECT_FALSE(resolve_timestamp_reference("timestamp:date+9223372036854775807"));
  EXPECT_TRUE(resolve_timestamp_reference("timestamp:ms+9223372036854775807"));
}

TEST(Environment, ValuesAndMessages) {
  ::setenv("CORVANE_TPL_TEST_OK", "v", 1);
  ::setenv("CORVANE_TPL_TEST_BAD", "a\xff\"", 1);
  EXPECT_EQ(*environment_value_or_message(read_environment("CORVANE_TPL_TEST_OK")), "v");
  EXPECT_EQ(environment_value_or_message(read_environment("CORVANE_TPL_TEST_NONE")).error(),
            "environment variable not found: CORVANE_TPL_TEST_NONE");
  // The byte 0xFF never occurs in UTF-8, so a variable that is set but unreadable gets a different
  // message from one that is missing.
  EXPECT_EQ(environment_value_or_message(read_environment("CORVANE_TPL_TEST_BAD")).error(),
            "environment variable was not valid unicode: CORVANE_TPL_TEST_BAD");
}

TEST(LocalVariables, EnvironmentThenFile) {
  ::setenv("CORVANE__CX_VAR__API_HOST", "upper", 1);
  EXPECT_EQ(lookup_local_variable("api_host"), "upper");
  ::setenv("CORVANE__CX_VAR__api_host", "exact", 1);
  // With both spellings set, the exact name wins over the upper-case one.
  EXPECT_EQ(lookup_local_variable("api_host"), "exact");
  set_variable_file_lookup([](std::string_view name) -> std::optional<std::string> {
    // Answers just the upper-case spelling, so finding "region" shows that the file lookup is
    // tried with the name in capitals.
    if (name == "REGION") return "eu";
    return std::nullopt;
  });
  EXPECT_EQ(lookup_local_variable("region"), "eu");
  EXPECT_EQ(lookup_local_variable("missing"), std::nullopt);
  ::setenv("CORVANE__CX_VAR__BROKEN", "\xff", 1);
  // A value that is not UTF-8 reads as no value, without an error.
  EXPECT_EQ(lookup_local_variable("broken"), std::nullopt);
  // Without this, later tests in the same process would still find REGION.
  set_variable_file_lookup(nullptr);
}

}  // namespace
