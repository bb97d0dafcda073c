// The date-time natives on their own: parts for component options (order, padding, clocks, zones)
// and styled text from the locale data, at 2024-01-05T15:04:05Z (a Friday) unless a case says
// otherwise.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "script/intl_host.hpp"

namespace corvane::script {
namespace {

// Milliseconds since the epoch. Midnight UTC of that day is second 1704412800, and the remaining
// 54245 seconds are 15 * 3600 + 4 * 60 + 5. Day 5, month 1 and an hour past noon differ enough
// that a swapped day and month or a wrong clock changes the text.
constexpr double kInstant = 1704467045000.0;  // 2024-01-05T15:04:05Z

// The parts joined, as `format` joins them.
std::string joined(std::string_view locale, std::string_view options, double at = kInstant,
                   std::string_view zone = "UTC") {
  // Parsing throws on text that is no JSON, and `at` throws on a part without a value, so
  // malformed output fails the test instead of passing as an empty string.
  const auto parts = boost::json::parse(intl_parts(locale, options, at, zone));
  std::string out;
  // The part types are dropped here, so a row sees only text. An empty array joins to an empty
  // string, which is what the era, dayPeriod, dateStyle and timeStyle rows expect.
  for (const auto& p : parts.as_array()) out += p.at("value").as_string();
  return out;
}

TEST(IntlParts, ComponentTable) {
  struct Case {
    const char* why;
    const char* locale;
    const char* options;
    // Milliseconds, possibly negative or fractional. -1 must land in 1969 at 23:59:59, which needs
    // rounding down to the second: cutting toward zero would give 00:00:00 in 1970. 1.9 is cut to
    // 1 ms and still shows second 00.
    double at;
    const char* zone;
    const char* expected;
  };
  // Asking for one date component can bring the others: a long month alone gives 05 Januar 2024,
  // and an hour alone gives 15:04. A weekday or a zone name alone brings none but keeps its own
  // separator, as in `Friday, ` and ` UTC`.
  const Case cases[] = {
      {"no options: the numeric date, month first for en-US", "en-US", "{}", kInstant, "UTC",
       "01/05/2024"},
      {"options that are no JSON count as none", "en-US", "not json", kInstant, "UTC", "01/05/2024"},
      {"an array is no options object", "en-US", "[1]", kInstant, "UTC", "01/05/2024"},
      {"every component, 24-hour clock", "en-US",
       R"({"year":"numeric","month":"2-digit","day":"2-digit","hour":"2-digit","minute":"2-digit","second":"2-digit","hour12":false})",
       kInstant, "UTC", "01/05/2024, 15:04:05"},
      {"12-hour clock with a numeric hour", "en-US",
       R"({"hour":"numeric","minute":"2-digit","hour12":true})", kInstant, "UTC", "3:04 PM"},
      {"half past midnight on the 12-hour clock", "en-US",
       R"({"hour":"2-digit","minute":"2-digit","hour12":true})", 1704414600000.0, "UTC",
       "12:30 AM"},
      {"hour12 as a string keeps the 24-hour clock", "en-US", R"({"hour":"numeric","hour12":"true"})",
       kInstant, "UTC", "15:04"},
      {"the minute always follows the hour", "en-US", R"({"hour":"numeric"})", kInstant, "UTC",
       "15:04"},
      {"day first elsewhere", "de-DE", R"({"day":"numeric","month":"2-digit","year":"numeric"})",
       kInstant, "UTC", "5/01/2024"},
      {"en-GB is day first", "en-GB", "{}", kInstant, "UTC", "05/01/2024"},
      {"the order test is case-sensitive", "en-us", "{}", kInstant, "UTC", "05/01/2024"},
      {"plain en is month first", "en", "{}", kInstant, "UTC", "01/05/2024"},
      {"en-US with extensions is month first", "en-US-u-hc-h23", "{}", kInstant, "UTC",
       "01/05/2024"},
      {"named months are set off by spaces", "de-DE", R"({"month":"long"})", kInstant, "UTC",
       "05 Januar 2024"},
      {"but keep the slashes month first", "en-US", R"({"month":"long"})", kInstant, "UTC",
       "January/05/2024"},
      {"the short month name", "en-GB", R"({"month":"short"})", kInstant, "UTC", "05 Jan 2024"},
      {"a weekday alone", "en-US", R"({"weekday":"long"})", kInstant, "UTC", "Friday, "},
      {"a short weekday", "en-US", R"({"weekday":"short"})", kInstant, "UTC", "Fri, "},
      {"era alone stops the default and shows nothing", "en-US", R"({"era":"short"})", kInstant,
       "UTC", ""},
      {"dayPeriod alone", "en-US", R"({"dayPeriod":"short"})", kInstant, "UTC", ""},
      {"dateStyle alone", "en-US", R"({"dateStyle":"full"})", kInstant, "UTC", ""},
      {"timeStyle alone", "en-US", R"({"timeStyle":"full"})", kInstant, "UTC", ""},
      {"the zone name", "en-US", R"({"timeZoneName":"short"})", kInstant, "UTC", " UTC"},
      {"an unknown zone is UTC", "en-US", R"({"timeZoneName":"short","hour":"2-digit"})",
       kInstant, "Mars/Olympus", "15:04 UTC"},
      {"zone names match exactly", "en-US", R"({"hour":"2-digit"})", kInstant, "utc", "15:04"},
      {"a zone's wall time and abbreviation", "en-US",
       R"({"hour":"2-digit","minute":"2-digit","timeZoneName":"short"})", kInstant,
       "America/New_York", "10:04 EST"},
      {"a zone without an abbreviation shows its offset", "en-US", R"({"timeZoneName":"short"})",
       kInstant, "Asia/Kolkata", " IST"},
      {"numeric abbreviations keep their minutes", "en-US", R"({"timeZoneName":"short"})", kInstant,
       "Asia/Kathmandu", " +0545"},
      {"one millisecond before the epoch", "en-US",
       R"({"year":"numeric","month":"2-digit","day":"2-digit","hour":"2-digit","minute":"2-digit","second":"2-digit"})",
       -1, "UTC", "12/31/1969, 23:59:59"},
      {"fractions are truncated", "en-US", R"({"year":"numeric","second":"2-digit"})", 1.9, "UTC",
       "01/01/1970, 00:00:00"},
      {"years past 9999 keep their number", "en-US", "{}", 253402300800000.0, "UTC",
       "01/01/10000"},
  };
  // The 12:30 AM row is second 1704414600, 1800 seconds past midnight, so hour 0 has to print as
  // 12 and not 00. The New York row takes 15:04 UTC back five hours to 10:04 and names it EST.
  for (const auto& c : cases) {
    EXPECT_EQ(joined(c.locale, c.options, c.at, c.zone), c.expected) << c.why;
  }
}

TEST(IntlParts, TypedPartsInOrder) {
  // Compared as raw text, so the key order, the lack of spaces and the literal parts between
  // components are pinned as well. 15:04 becomes hour 3 without padding, minute 04 with it, and PM
  // in a part of its own.
  EXPECT_EQ(intl_parts("en-US", R"({"hour":"numeric","minute":"2-digit","hour12":true})",
                       kInstant, "UTC"),
            R"([{"type":"hour","value":"3"},{"type":"literal","value":":"},)"
            R"({"type":"minute","value":"04"},{"type":"literal","value":" "},)"
            R"({"type":"dayPeriod","value":"PM"}])");
  // No visible part still gives a JSON array, so the result can be parsed without a special case.
  EXPECT_EQ(intl_parts("en-US", R"({"era":"long"})", kInstant, "UTC"), "[]");
}

TEST(IntlFormat, StylesAndDefault) {
  struct Case {
    const char* why;
    const char* locale;
    const char* options;
    const char* expected;
  };
  // The year's width depends on how the short date was asked for: by default or through cxDefault
  // it is 2024, through dateStyle short it is 24. Giving only one of dateStyle and timeStyle drops
  // the other half, and an unknown style falls back instead of failing. The space before PM is a
  // plain one, so another space character from the locale data would fail these rows too.
  const Case cases[] = {
      {"the default: short date with the full year, and the time", "en-US", "{}",
       "1/5/2024, 3:04:05 PM"},
      {"cxDefault: the date with the full year", "en-US", R"({"cxDefault":"date"})", "1/5/2024"},
      {"cxDefault wins over a dateStyle", "en-US", R"({"cxDefault":"date","dateStyle":"long"})",
       "1/5/2024"},
      {"an explicit short date keeps the library's short year", "en-US", R"({"dateStyle":"short"})",
       "1/5/24"},
      {"a medium date", "en-US", R"({"dateStyle":"medium"})", "Jan 5, 2024"},
      {"full is the long date", "en-US", R"({"dateStyle":"full"})", "January 5, 2024"},
      {"an unknown dateStyle is short", "en-US", R"({"dateStyle":"bogus"})", "1/5/24"},
      {"an unknown timeStyle is medium", "en-US", R"({"timeStyle":"bogus"})", "3:04:05 PM"},
      {"a short time", "en-US", R"({"timeStyle":"short"})", "3:04 PM"},
      {"a long time renders no zone", "en-US", R"({"timeStyle":"long"})", "3:04:05 PM"},
      {"both styles, time to the minute", "en-US", R"({"dateStyle":"medium","timeStyle":"short"})",
       "Jan 5, 2024, 3:04 PM"},
      {"German default", "de-DE", "{}", "5.1.2024, 15:04:05"},
      {"an unreadable locale is en-US", "!!", R"({"cxDefault":"date"})", "1/5/2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intl_format(c.locale, c.options, kInstant, "UTC"), c.expected) << c.why;
  }
  // No narrow no-break space ever reaches a script.
  EXPECT_EQ(intl_format("en-US", R"({"timeStyle":"short"})", kInstant, "UTC").find("\u202f"),
            std::string::npos);
  // Years past 9999 are formatted as 1970-01-01 at the real time of day.
  EXPECT_EQ(intl_format("en-US", R"({"cxDefault":"date"})", 253402300800000.0, "UTC"), "1/1/1970");
}

}  // namespace
}  // namespace corvane::script
