// The schedule of an interface: its cron and time-zone checks, its retry defaults and the shapes
// it is read from.

#include <gtest/gtest.h>

#include "config/readers_root_forms.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/schedule.hpp"

namespace corvane::config {
namespace {

using testing::everywhere;
using testing::in_every_form;
using testing::in_json_forms;
using testing::Outcomes;

// Ends with a space so that a case can append its own count and quoted text, such as "0 fields:
// ''".
constexpr const char* kNotFive =
    "Cron expression must be 5 fields (minute-level granularity). Got ";

TEST(ScheduleCronCheck, TrimsCountsAndParses) {
  struct Case {
    const char* text;
    const char* result;  // the kept text, or the message
  };
  // The rows fix the order of the steps. Trimming comes first and includes Unicode spaces such as
  // U+3000, so messages quote the trimmed text: " 60 * * * * " is reported as '60 * * * *'. Fields
  // are then counted across runs of spaces, tabs and newlines, and only five fields go on to be
  // parsed, which is why "@daily" fails as 1 field and not as an invalid expression. In the day of
  // week 7 is accepted and 0 is refused.
  const Case cases[] = {
      {"  0 9 * * *  ", "0 9 * * *"},
      {"\t0\t9  *\n* *\u3000", "0\t9  *\n* *"},  // inner white space stays as written
      {"0 9 * * 7", "0 9 * * 7"},
      {"0 9 * * 1-5", "0 9 * * 1-5"},
      {"*/5 * * JAN-JUN mon", "*/5 * * JAN-JUN mon"},
      {"0 9 * * * *",
       "Cron expression must be 5 fields (minute-level granularity). Got 6 fields: "
       "'0 9 * * * *'"},
      {"", "Cron expression must be 5 fields (minute-level granularity). Got 0 fields: ''"},
      {" \t ", "Cron expression must be 5 fields (minute-level granularity). Got 0 fields: ''"},
      {"@daily",
       "Cron expression must be 5 fields (minute-level granularity). Got 1 fields: '@daily'"},
      {"0 9 * * 0", "Invalid cron expression '0 9 * * 0': day of week: 0 is below the minimum 1"},
      {" 60 * * * * ", "Invalid cron expression '60 * * * *': minute: 60 is above the maximum 59"},
      {"*/0 * * * *",
       "Invalid cron expression '*/0 * * * *': minute: a step of zero is not allowed"},
  };
  for (const auto& c : cases) {
    auto r = check_schedule_cron(c.text);
    // Success and failure share one column: a text that is wrongly accepted comes back as itself
    // and cannot equal the expected message.
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.text;
  }
}

TEST(ScheduleTimezoneCheck, TrimsAndLooksUpExactNames) {
  const char* invalid =
      "Invalid timezone '{}'. Use an IANA timezone name like 'UTC' or "
      "'America/New_York'.";
  // A row has three possible meanings: `bad` set means failure, `zone` set means that name is
  // kept, and neither set means success with no time zone.
  struct Case {
    const char* text;
    std::optional<std::string> zone;
    const char* bad = nullptr;  // the name the message quotes
  };
  // Blank text, including a no-break space, counts as no zone and is not an error. Names are
  // matched with their case, so "utc" fails although "UTC" passes, and the message quotes the
  // trimmed name.
  const Case cases[] = {
      {"UTC", "UTC"},
      {"  America/New_York\t", "America/New_York"},
      {"US/Eastern", "US/Eastern"},  // a link name is kept as written, not made canonical
      {"", std::nullopt},
      {" \u00a0 ", std::nullopt},
      {"america/new_york", std::nullopt, "america/new_york"},
      {" utc ", std::nullopt, "utc"},
      {"Mars/Olympus", std::nullopt, "Mars/Olympus"},
  };
  for (const auto& c : cases) {
    auto r = check_schedule_timezone(c.text);
    if (c.bad) {
      ASSERT_FALSE(r) << c.text;
      std::string expected = invalid;
      // Puts the quoted name in place of the two characters `{}`; for "utc" the message starts
      // with "Invalid timezone 'utc'."
      expected.replace(expected.find("{}"), 2, c.bad);
      EXPECT_EQ(r.error(), expected);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // `*r` is itself optional, so this one comparison covers both a kept name and an empty
      // result.
      EXPECT_EQ(*r, c.zone) << c.text;
    }
  }
}

TEST(ScheduleReader, ChecksInEveryForm) {
  const std::string tz_five =
      "Invalid timezone '5'. Use an IANA timezone name like 'UTC' or 'America/New_York'.";
  // Expected wherever the value arrives already typed as an integer, which is all forms but YAML
  // text.
  const std::string not_string = "invalid type: integer `5`, expected a string";
  struct Case {
    const char* yaml;
    Outcomes expected;
  };
  // Outcomes are listed as YAML text, parsed YAML, JSON value, JSON text. The integer rows sit one
  // step outside the 32-bit range: 2147483647 is the largest value and -2147483648 the smallest. A
  // float is refused for an integer field even when whole, as 2.0 is. Keys are matched with their
  // case, so `Cron` is passed over and `cron` is reported missing. An empty sequence fails by its
  // type in the YAML forms but by its length in the JSON forms, which accept arrays.
  const Case cases[] = {
      {"{cron: '  0 9 * * *  ', enabled: true}", everywhere("ok")},
      {"{cron: 0 9 * * 0, enabled: true}",
       everywhere("Invalid cron expression '0 9 * * 0': day of week: 0 is below the minimum 1")},
      {"{cron: '', enabled: true}", everywhere(std::string(kNotFive) + "0 fields: ''")},
      // YAML text takes any scalar as text: the number meets the checks, elsewhere its kind fails.
      {"{cron: 5, enabled: true}",
       {std::string(kNotFive) + "1 fields: '5'", not_string, not_string, not_string}},
      {"{cron: ~, enabled: true}",
       {std::string(kNotFive) + "1 fields: '~'", "invalid type: unit value, expected a string",
        "invalid type: null, expected a string", "invalid type: null, expected a string"}},
      {"{cron: [a], enabled: true}", everywhere("invalid type: sequence, expected a string")},
      {"{cron: '* * * * *', enabled: true, timezone: 5}",
       {tz_five, not_string, not_string, not_string}},
      {"{cron: '* * * * *', enabled: true, timezone: utc}",
       everywhere("Invalid timezone 'utc'. Use an IANA timezone name like 'UTC' or "
                  "'America/New_York'.")},
      {"{cron: '* * * * *', enabled: true, timezone: {}}",
       everywhere("invalid type: map, expected a string")},
      {"{cron: '* * * * *', enabled: ~}",
       {"invalid type: unit value, expected a boolean",
        "invalid type: unit value, expected a boolean", "invalid type: null, expected a boolean",
        "invalid type: null, expected a boolean"}},
      {"{cron: '* * * * *', enabled: 'true'}",
       everywhere("invalid type: string \"true\", expected a boolean")},
      {"{cron: '* * * * *', enabled: true, max_attempts: 2147483648}",
       everywhere("invalid value: integer `2147483648`, expected i32")},
      {"{cron: '* * * * *', enabled: true, max_backoff_seconds: -2147483649}",
       everywhere("invalid value: integer `-2147483649`, expected i32")},
      {"{cron: '* * * * *', enabled: true, retry_backoff_seconds: 2.0}",
       everywhere("invalid type: floating point `2.0`, expected i32")},
      {"{cron: '* * * * *', enabled: true, max_attempts: '3'}",
       everywhere("invalid type: string \"3\", expected i32")},
      {"{cron: '* * * * *', enabled: true, retry_backoff_multiplier: 'x'}",
       everywhere("invalid type: string \"x\", expected f64")},
      // Missing keys are reported after the last entry, cron before enabled.
      {"{enabled: true}", everywhere("missing field `cron`")},
      {"{cron: '* * * * *'}", everywhere("missing field `enabled`")},
      {"{Cron: '* * * * *', enabled: true}", everywhere("missing field `cron`")},
      {"{}", everywhere("missing field `cron`")},
      {"[]",
       {"invalid type: sequence, expected struct Schedule",
        "invalid type: sequence, expected struct Schedule",
        "invalid length 0, expected struct Schedule with 7 elements",
        "invalid length 0, expected struct Schedule with 7 elements"}},
      {"'0 9 * * *'", everywhere("invalid type: string \"0 9 * * *\", expected struct Schedule")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_every_form<Schedule>(c.yaml), c.expected) << c.yaml;
}

TEST(ScheduleReader, DefaultsOnlyForAbsentKeys) {
  auto plain = testing::read_alike<Schedule>("cron: 0 9 * * *\nenabled: true\n");
  ASSERT_TRUE(plain);
  // The retry fields are optional, and an absent key leaves these values in place: one attempt, a
  // 60 second backoff that doubles, and a cap of 3600 seconds.
  EXPECT_EQ(plain->max_attempts, 1);
  EXPECT_EQ(plain->retry_backoff_seconds, 60);
  EXPECT_EQ(plain->retry_backoff_multiplier, 2.0);
  EXPECT_EQ(plain->max_backoff_seconds, 3600);
  EXPECT_FALSE(plain->timezone);
  EXPECT_FALSE(plain->run_mode || plain->target_node || plain->target_region);
  EXPECT_EQ(plain->max_concurrency, 1);

  // Null stays none; values are stored without a range check; the run-time keys are ignored.
  auto given = testing::read_alike<Schedule>(R"(
cron: " 0 9 * * 1-5 "
enabled: false
max_attempts: ~
retry_backoff_seconds: -3
retry_backoff_multiplier: 3
max_backoff_seconds: 0
timezone: "  America/New_York "
run_mode: pinned
target_node: n1
max_concurrency: 9
)");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->cron, "0 9 * * 1-5");
  EXPECT_FALSE(given->enabled);
  // The explicit null clears the default of 1, so code using a schedule must allow for an empty
  // value here.
  EXPECT_FALSE(given->max_attempts);
  EXPECT_EQ(given->retry_backoff_seconds, -3);
  // An integer is accepted for the floating-point field, though the reverse is refused for the
  // integer ones.
  EXPECT_EQ(given->retry_backoff_multiplier, 3.0);
  EXPECT_EQ(given->max_backoff_seconds, 0);
  EXPECT_EQ(given->timezone, "America/New_York");
  EXPECT_FALSE(given->run_mode);
  EXPECT_FALSE(given->target_node);
  // The file says 9, yet the field keeps its default, as `run_mode` and `target_node` stay empty:
  // a configuration file cannot set them.
  EXPECT_EQ(given->max_concurrency, 1);

  // A zone of white space is trimmed to nothing and reads as no zone, the same result as leaving
  // the key out.
  auto blank_zone =
      testing::read_alike<Schedule>("{cron: '* * * * *', enabled: true, timezone: ' '}");
  ASSERT_TRUE(blank_zone);
  EXPECT_FALSE(blank_zone->timezone);
}

TEST(ScheduleReader, JsonForms) {
  using testing::both;
  struct Case {
    const char* json;
    testing::JsonOutcomes expected;
  };
  // Arrays are read by position: `cron` and `enabled` are required, and the other five may be left
  // off the end. The fifth place is the multiplier, the one number that may be 1.5, and the
  // seventh is the time zone. With eight elements the parsed value reports its whole length, while
  // the text reader stops after the seventh and finds more characters. A repeated key passes in
  // the parsed form because one entry is left by the time it is read.
  const Case cases[] = {
      {R"(["0 9 * * *", true])", both("ok")},
      {R"(["0 9 * * *", true, null, 5, 1.5, 10, " UTC "])", both("ok")},
      {R"(["0 9 * * *"])", both("invalid length 1, expected struct Schedule with 7 elements")},
      {R"([])", both("invalid length 0, expected struct Schedule with 7 elements")},
      {R"(["0 9 * * *", true, 1, 2, 3, 4, "UTC", 1])",
       {"invalid length 8, expected fewer elements in array", "trailing characters"}},
      {R"(["0 9 * * 0", true])",
       both("Invalid cron expression '0 9 * * 0': day of week: 0 is below the minimum 1")},
      // A key seen twice fails in JSON text, also after a null; ignored keys may repeat.
      {R"({"cron": "* * * * *", "enabled": true, "max_attempts": null, "max_attempts": 2})",
       {"ok", "duplicate field `max_attempts`"}},
      {R"({"cron": "* * * * *", "enabled": true, "run_mode": 1, "run_mode": 2})", both("ok")},
      {R"(true)", both("invalid type: boolean `true`, expected struct Schedule")},
  };
  for (const auto& c : cases) EXPECT_EQ(in_json_forms<Schedule>(c.json), c.expected) << c.json;

  // An array that stops after `enabled` leaves the rest at their defaults.
  Schedule short_form;
  ASSERT_EQ(testing::from_parsed_json<Schedule>(R"(["1 2 3 4 5", false])", &short_form), "ok");
  EXPECT_EQ(short_form.max_backoff_seconds, 3600);
  EXPECT_FALSE(short_form.timezone);
  // A null schedule is no schedule.
  std::optional<Schedule> none = Schedule{};
  EXPECT_EQ(testing::from_json_text<std::optional<Schedule>>("null", &none), "ok");
  EXPECT_FALSE(none);
}

// The check's message carries the place of the failing value, as every other field's does.
TEST(ScheduleReader, CheckFailuresAreLocated) {
  const char* file = R"(name: nightly
interfaces:
  report:
    actions: []
    schedule:
      cron: "0 9 * *"
      enabled: true
)";
  // This entry point gives the path by itself and also builds it into the message, in front of the
  // check's own text and with the position after it.
  auto events = read_integration_config_yaml_with_path(file);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().path, "interfaces.report.schedule.cron");
  EXPECT_EQ(events.error().message,
            "interfaces.report.schedule.cron: Cron expression must be 5 fields (minute-level "
            "granularity). Got 4 fields: '0 9 * *' at line 6 column 13");

  // The same failure through the other entry point is the bare text of the check, with neither
  // path nor position.
  auto tree = read_integration_config_yaml(file);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(),
            "Cron expression must be 5 fields (minute-level granularity). Got 4 fields: '0 9 * *'");

  Schedule s;
  // Column 60 is the closing quote of "Nowhere", so JSON text reports the end of the string where
  // YAML reports its start. The position is appended after the full stop that ends the check's
  // message.
  auto text = read_json_text(R"({"cron": "0 9 * * *", "enabled": true, "timezone": "Nowhere"})", s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "Invalid timezone 'Nowhere'. Use an IANA timezone name like 'UTC' or "
            "'America/New_York'. at line 1 column 60");
}

}  // namespace
}  // namespace corvane::config
