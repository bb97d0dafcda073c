/*
 * Feeds short YAML texts to the readers for records and word enums and compares what comes back,
 * "ok" or an error text, with the exact string expected. The macros declare two records, one
 * nested in the other, and the enum gets its words from a `word_enum` specialization; names given
 * there reappear in the expected messages, so renaming one means editing the tables. The first
 * tests use the event form, one of them driving cursor and deserializer by hand. The last runs the
 * same texts through the event form and the tree form to pin where the two part.
 */
#include <gtest/gtest.h>

#include "config/model/choice.hpp"
#include "config/reading/path_tracking.hpp"
#include "config/model/record.hpp"
#include "config/read_sources.hpp"

namespace corvane::config {
namespace {

// One list feeds both the member declarations and the record info, so a field is added here once.
// Its order shows in the results: the unknown-field message lists `per`, `requests`, `strict` in
// this order, and an empty document is reported as missing `per`, the first.
#define YRULE_FIELDS(F)        \
  F(std::string, per, )        \
  F(std::uint32_t, requests, ) \
  F(std::optional<bool>, strict, )
struct YRule {
  CORVANE_RECORD_FIELDS(YRULE_FIELDS)
};
CORVANE_RECORD_INFO(YRule, YRULE_FIELDS)

#define YPOLICY_FIELDS(F)                 \
  F(std::vector<YRule>, rules, .default_value(std::vector<YRule>{})) \
  F(std::optional<YRule>, rate_limit, )
struct YPolicy {
  CORVANE_RECORD_FIELDS(YPOLICY_FIELDS)
};
CORVANE_RECORD_INFO(YPolicy, YPOLICY_FIELDS)

enum class YKind { Counter, Gauge };

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, so that namespace is closed
// before this line and reopened after it. The words stand in the order of the enumerators.
template <>
inline const WordEnum word_enum<YKind>{"YKind", {"counter", "gauge"}};

namespace {

struct Case {
  const char* yaml;
  const char* expected;
};

// `events` is the outcome of from_yaml_text and `tree` that of from_yaml_tree for the same `yaml`.
struct TwoForms {
  const char* yaml;
  const char* events;
  const char* tree;
};

TEST(YamlEventsReading, RecordMessagesWithPathAndPosition) {
  const Case cases[] = {
      {"per: m\nrequests: 5\n", "ok"},
      {"per: 5\nrequests: 5\n", "ok"},
      {"per: m\n", "missing field `requests`"},
      {"# note\nper: m\n", "missing field `requests` at line 2 column 1"},
      {"per: m\nrequests: 5\nlimit: 1\n",
       "unknown field `limit`, expected one of `per`, `requests`, `strict` at line 3 column 1"},
      {"per: m\nrequests: x\n", "requests: invalid type: string \"x\", expected u32 at line 2 column 11"},
      {"per: m\nrequests: -1\n", "requests: invalid value: integer `-1`, expected u32 at line 2 column 11"},
      {"per: m\nrequests: 4294967296\n",
       "requests: invalid value: integer `4294967296`, expected u32 at line 2 column 11"},
      {"per: m\nrequests: 0x10\nstrict: yes\n", "ok"},
      {"per: m\nrequests: 1\nstrict: 'yes'\n",
       "strict: invalid type: string \"yes\", expected a boolean at line 3 column 9"},
      {"per: m\nper: n\nrequests: 1\n", "duplicate entry with key \"per\""},
      {"- a\n", "invalid type: sequence, expected struct YRule"},
      {"~\n", "invalid type: unit value, expected struct YRule"},
      {"", "EOF while parsing a value"},
      {"---\n", "missing field `per` at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_yaml_text<YRule>(c.yaml), c.expected) << c.yaml;
}

TEST(YamlEventsReading, NestedValuesAndOptionals) {
  const Case cases[] = {
      {"rules:\n  - per: m\n    requests: -1\n",
       "rules[0].requests: invalid value: integer `-1`, expected u32 at line 3 column 15"},
      {"rules:\nrate_limit:\n", "ok"},
      {"rate_limit: ~\n", "ok"},
      {"rate_limit: \"null\"\n", "rate_limit: invalid type: string \"null\", expected struct YRule at line 1 column 13"},
      {"rate_limit:\n  per: m\n", "rate_limit: missing field `requests` at line 2 column 3"},
      {"rules: 5\n", "rules: invalid type: integer `5`, expected a sequence at line 1 column 8"},
      {"base: &b {per: m, requests: 1}\n", "unknown field `base`, expected `rules` or `rate_limit`"},
      {"rate_limit: *nope\n", "reference to non existing anchor [nope] at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_yaml_text<YPolicy>(c.yaml), c.expected) << c.yaml;
}

TEST(YamlEventsReading, WordShapes) {
  // A word may come as a scalar, as a tag, or as the key of a mapping with one entry whose value
  // is null. Other entry counts are refused by length, and matching is case-sensitive, so `Gauge`
  // is unknown.
  const Case cases[] = {
      {"gauge\n", "ok"},
      {"'gauge'\n", "ok"},
      {"!gauge\n", "ok"},
      {"gauge: ~\n", "ok"},
      {"Gauge\n", "unknown variant `Gauge`, expected `counter` or `gauge`"},
      {"- gauge\n", "invalid type: sequence, expected a YAML tag starting with '!'"},
      {"gauge: 1\n", "gauge: invalid type: integer `1`, expected unit at line 1 column 8"},
      {"gauge:\ncounter:\n", "invalid length 2, expected map containing 1 entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_yaml_text<YKind>(c.yaml), c.expected) << c.yaml;
}

TEST(YamlEventsReading, TrackedPathEndsInTheFailingKey) {
  auto doc = yaml::read_events("rules:\n  - per: m\n    requests: 1\n    limit: 2\n");
  ASSERT_TRUE(doc);
  yaml::Cursor cursor(*doc);
  YamlEventsDeserializer d(cursor);
  YPolicy out;
  auto st = read_tracked(d, out, [](Deserializer& td, YPolicy& p) { return read_value(td, p); });
  // Fatal on purpose, because the lines below read the error. The tracked path goes down to the
  // offending key, `rules[0].limit`, while the prefix inside the message stops at the record that
  // refused it, `rules[0]`.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().path, "rules[0].limit");
  EXPECT_EQ(st.error().message,
            "rules[0]: unknown field `limit`, expected one of `per`, `requests`, `strict` at line 4 column 5");
}

// The event form takes any scalar as text and refuses a null list; the tree keeps scalar kinds and
// reads a null as an empty list or mapping.
TEST(YamlForms, EventsAndTreeDifferWhereScalarsAreTyped) {
  // The tree's messages have neither path nor position, so the two columns differ even where both
  // forms refuse for the same reason.
  const TwoForms rules[] = {
      {"per: m\nrequests: 5\n", "ok", "ok"},
      {"per: 5\nrequests: 5\n", "ok", "invalid type: integer `5`, expected a string"},
      {"per: m\nrequests: '5'\n", "requests: invalid type: string \"5\", expected u32 at line 2 column 11",
       "invalid type: string \"5\", expected u32"},
      // A boolean field takes on/yes/off/no from YAML text; the tree holds them as texts.
      {"per: m\nrequests: 1\nstrict: on\n", "ok", "invalid type: string \"on\", expected a boolean"},
      {"per: m\nrequests: 1\nstrict: TRUE\n", "ok", "ok"},
      {"per: m\nrequests: 1\nextra: 1\n", "unknown field `extra`, expected one of `per`, `requests`, `strict` at line 3 column 1",
       "unknown field `extra`, expected one of `per`, `requests`, `strict`"},
      {"- 1\n", "invalid type: sequence, expected struct YRule", "invalid type: sequence, expected struct YRule"},
  };
  for (const auto& c : rules) {
    EXPECT_EQ(from_yaml_text<YRule>(c.yaml), c.events) << c.yaml;
    EXPECT_EQ(from_yaml_tree<YRule>(c.yaml), c.tree) << c.yaml;
  }
  // The event form tells a written null from an absent value: `rules: ~` is refused but `rules:`
  // gives an empty list. A bare dash is read as a record without fields, and its error sits just
  // past the dash, at column 4.
  const TwoForms policies[] = {
      {"rules: ~\n", "rules: invalid type: unit value, expected a sequence at line 1 column 8", "ok"},
      {"rules:\n", "ok", "ok"},
      {"rate_limit: ~\n", "ok", "ok"},
      {"rules:\n  -\n", "rules[0]: missing field `per` at line 2 column 4", "missing field `per`"},
  };
  for (const auto& c : policies) {
    EXPECT_EQ(from_yaml_text<YPolicy>(c.yaml), c.events) << c.yaml;
    EXPECT_EQ(from_yaml_tree<YPolicy>(c.yaml), c.tree) << c.yaml;
  }
  // For the event form `5` is simply a word that matches nothing, whereas the tree has already
  // made it an integer and refuses its type.
  const TwoForms words[] = {
      {"gauge\n", "ok", "ok"},
      {"!gauge\n", "ok", "ok"},
      {"gauge: ~\n", "ok", "ok"},
      {"{}\n", "invalid length 0, expected map containing 1 entry",
       "invalid type: map, expected a leaf for empty enum, otherwise map naming the fields for enum"},
      {"5\n", "unknown variant `5`, expected `counter` or `gauge`",
       "invalid type: integer `5`, expected a leaf for empty enum, otherwise map naming the fields for enum"},
  };
  for (const auto& c : words) {
    EXPECT_EQ(from_yaml_text<YKind>(c.yaml), c.events) << c.yaml;
    EXPECT_EQ(from_yaml_tree<YKind>(c.yaml), c.tree) << c.yaml;
  }
}

}  // namespace
}  // namespace corvane::config
