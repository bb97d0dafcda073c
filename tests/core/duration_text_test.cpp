/*
 * Checks how duration texts are read and written under three grammars: settings, delays and HTTP
 * settings. The reading tests send tables of inputs through outcome, which turns a parse into one
 * string, so that a length and an error message compare the same way. The small builders before
 * the tests spell the expected strings and must keep the parser's exact wording. Later tests cover
 * where the grammars differ, the written form and its way back through the parser, and the limits
 * of the conversions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "core/duration_text.hpp"

namespace {

using corvane::DurationGrammar;
using corvane::format_duration;
using corvane::parse_duration;
using corvane::TextDuration;

// One message serves two failures: 18446744073709551616s is one second more than 64 bits hold, and
// 1.5ns would need half a nanosecond.
const std::string too_large =
    "number is too large or cannot be represented without a lack of precision (values below 1ns "
    "are not supported)";

// The unit appears as it was typed, so "5 Sec" must report Sec with its capital.
std::string unknown_unit(const std::string& unit) {
  return "unknown time unit \"" + unit +
         "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years "
         "(and few variations)";
}

// The number is repeated in both examples. For the input 1.5 the tests pass 1, since the message
// carries the whole part without its fraction.
std::string unit_needed(const std::string& n) {
  return "time unit needed, for example " + n + "sec or " + n + "ms";
}

// The outcome as one comparable text: "<seconds>s<nanos>n" or the error.
std::string outcome(std::string_view text, DurationGrammar grammar) {
  const auto got = parse_duration(text, grammar);
  if (!got) return got.error();
  // The nanoseconds are not padded: 1s1n is one second and one nanosecond. secs() must build the
  // same form.
  return std::to_string(got->seconds) + "s" + std::to_string(got->nanos) + "n";
}

std::string secs(std::uint64_t s, std::uint32_t n = 0) {
  return std::to_string(s) + "s" + std::to_string(n) + "n";
}

TEST(DurationText, CommonGrammar) {
  // Rules all three readers share.
  struct Case { const char* text; std::string result; };
  // Units are case-sensitive: 5m is 300 seconds, while 5M is five months of 2630016 seconds (30.44
  // days), or 13150080. Nanoseconds carry into seconds, so 1000000000ns 1s is 2 seconds, and that
  // carry can overflow too, as the last row shows. Error positions count from 0 and point past the
  // blanks, so 1s, two blanks and x report 4.
  const Case cases[] = {
      {"0", secs(0)},
      {"0s", secs(0)},
      {"300s", secs(300)},
      {"5m", secs(300)},
      {"5min", secs(300)},
      {"1h 30m", secs(5400)},
      {"1h30m", secs(5400)},
      {"5M", secs(13150080)},
      {"7d", secs(604800)},
      {"500ms", secs(0, 500000000)},
      {"7 days", secs(604800)},
      {"\t5m\xE3\x80\x80", secs(300)},
      {"20 min 17 nsec ", secs(1200, 17)},
      {"1day 2h 3m 4s 5ms 6us 7ns", secs(93784, 5006007)},
      {"163\xC2\xB5s", secs(0, 163000)},
      {"1y 1M 1w 1d", secs(31557600 + 2630016 + 604800 + 86400)},
      {"2wks 1yr", secs(2 * 604800 + 31557600)},
      {"1000000000ns 1s", secs(2)},
      {"007s", secs(7)},
      {"18446744073709551615s", secs(std::numeric_limits<std::uint64_t>::max())},
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"300", unit_needed("300")},
      {"10 ", unit_needed("10")},
      {"1 2s", unit_needed("1")},
      {"3x", unknown_unit("x")},
      {"5 Sec", unknown_unit("Sec")},
      {"1H", unknown_unit("H")},
      {"1e3s", unknown_unit("e")},
      {"1\xCE\xBCs", "invalid character at 1"},  // Greek mu is not the micro sign
      {"s", "expected number at 0"},
      {"-1s", "expected number at 0"},
      {"+1s", "expected number at 0"},
      {"1s x", "expected number at 3"},
      {"1s  x", "expected number at 4"},
      {"1,5s", "invalid character at 1"},
      {"1s,", "invalid character at 2"},
      {"1N\xC3\xA5", "invalid character at 2"},
      {"18446744073709551616s", too_large},
      {"18446744073709551615m", too_large},
      {"18446744073709551615s 1s", too_large},
      {"18446744073709551615s 999999999ns 1ns", too_large},
  };
  for (const auto grammar : {corvane::setting_durations, corvane::delay_durations}) {
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text, grammar), c.result) << c.text;
  }
  // None of these inputs has a fraction, so the whole-number HTTP grammar must agree with the
  // other two on each row.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, corvane::http_durations), c.result) << c.text;
  }
}

TEST(DurationText, Fractions) {
  struct Case { const char* text; std::string setting; std::string delay; };
  // The two columns differ in one row: 1.0000001h is 3600 seconds plus 360000 nanoseconds, which
  // the delay grammar takes and the setting grammar refuses. Trailing zeros after 1.5 lose no
  // precision, so their number does not matter.
  const Case cases[] = {
      {"1.5h", secs(5400), secs(5400)},
      {"1.5s", secs(1, 500000000), secs(1, 500000000)},
      {"0.5d", secs(43200), secs(43200)},
      {"1.25us", secs(0, 1250), secs(0, 1250)},
      {"1.000000001s", secs(1, 1), secs(1, 1)},
      {"1.5M", secs(3945024), secs(3945024)},
      {"1.50000000000000000000000s", secs(1, 500000000), secs(1, 500000000)},
      {"1.5ns", too_large, too_large},
      {"1.0001us", too_large, too_large},
      {"0.0000000001s", too_large, too_large},
      {"0.00000000000000000001h", too_large, too_large},
      // A fraction of an hour that is whole nanoseconds but not whole seconds (360 microseconds).
      {"1.0000001h", too_large, secs(3600, 360000)},
      {"1.5", unit_needed("1"), unit_needed("1")},
      {"1.s", "invalid character at 1", "invalid character at 1"},
      {"1.", "invalid character at 1", "invalid character at 1"},
      {"1..5s", "invalid character at 1", "invalid character at 1"},
      {"1.5.5s", "invalid character at 3", "invalid character at 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, corvane::setting_durations), c.setting) << c.text;
    EXPECT_EQ(outcome(c.text, corvane::delay_durations), c.delay) << c.text;
  }
  // The HTTP settings take whole numbers only.
  EXPECT_EQ(outcome("1.5s", corvane::http_durations), "invalid character at 1");
  EXPECT_EQ(outcome("2s", corvane::http_durations), outcome("2000ms", corvane::http_durations));
}

TEST(DurationText, TrimmingMovesErrorPositions) {
  // The setting grammar counts from the start of the text as given, so two blanks put x at 2. The
  // delay grammar trims first and then counts, which gives 0.
  EXPECT_EQ(outcome("  x", corvane::setting_durations), "expected number at 2");
  EXPECT_EQ(outcome("  x", corvane::delay_durations), "expected number at 0");
  EXPECT_EQ(outcome(" 2s ", corvane::delay_durations), secs(2));
  // "0" alone is zero; with blanks around it only the trimming reader sees it alone.
  EXPECT_EQ(outcome(" 0 ", corvane::delay_durations), secs(0));
  // With its blanks still there, the text is not the bare 0 that needs no unit, so it is read as a
  // number missing one.
  EXPECT_EQ(outcome(" 0 ", corvane::setting_durations), unit_needed("0"));
}

TEST(DurationText, MessageForm) {
  struct Case { TextDuration d; const char* text; };
  // The writer takes the largest unit that fits and goes on with the rest: 31536000 seconds is 11
  // months (28930176), 30 days (2592000), 3h, 50m and 24s. Weeks are not written, so 604800 gives
  // 7days.
  const Case cases[] = {
      {{0, 0}, "0s"},
      {{300, 0}, "5m"},
      {{90061, 0}, "1day 1h 1m 1s"},
      {{604800, 0}, "7days"},
      {{1, 500000000}, "1s 500ms"},
      {{31536000, 0}, "11months 30days 3h 50m 24s"},
      {{31622400, 0}, "1year 18h"},
      {{2 * 31557600 + 2 * 2630016, 0}, "2years 2months"},
      {{0, 1001}, "1us 1ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
  // What the writer produces reads back to the same length.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_duration(format_duration(c.d), corvane::setting_durations).value(), c.d);
  }
}

TEST(DurationText, Conversions) {
  // The 999999 nanoseconds fall short of one millisecond and are dropped, not rounded up.
  EXPECT_EQ((TextDuration{2, 999999}).whole_millis(), 2000u);
  EXPECT_EQ((TextDuration{1, 500000000}).to_chrono(), std::chrono::milliseconds(1500));
  // This value fits neither target, so both conversions must stop at their maximum instead of
  // wrapping around.
  const TextDuration huge{std::numeric_limits<std::uint64_t>::max(), 999999999};
  EXPECT_EQ(huge.whole_millis(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge.to_chrono(), std::chrono::nanoseconds::max());
}

}  // namespace
