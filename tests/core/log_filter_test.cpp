/*
 * Checks a log filter from its text to its verdict: which texts parse, what parts a directive is
 * split into, and which directive decides for a given level, target and set of fields. Two
 * questions are put to a parsed filter, a cheap one without fields and a final one with them, and
 * the cheap one must not refuse an event that the final one would pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log_filter.hpp"

namespace {

using corvane::log::Field;
using corvane::log::Filter;
using corvane::log::Level;
using corvane::log::LevelFilter;

TEST(LogFilterParse, AcceptedAndRejectedTexts) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A lone word that is no level is taken as a target, empty entries between commas are skipped,
  // and spaces around names and levels are ignored. One bad entry rejects the whole text, as in
  // "info,corvane_http=loud".
  const Case cases[] = {
      {"info", true},
      {"OFF", true},
      {"corvane_configs::watch", true},
      {"corvane_http=debug", true},
      {" corvane_http = Debug , warn ", true},
      {",,info,", true},
      {"corvane_http[{org=acme}]=debug", true},
      {"corvane_http[{org,user=\"a b\"}]=trace", true},
      {"[request]=trace", true},
      {"corvane_http[request{id=7}]", true},
      {"corvane_http=verbose", false},
      {"info,corvane_http=loud", false},
      {"=debug", false},
      {"a=b=debug", false},
      {"corvane http=info", false},
      {"corvane_http[{org=acme}=debug", false},
      {"corvane_http[{org=}]=debug", false},
      {"corvane_http[{=x}]=debug", false},
      {"corvane_http[{org=\"acme}]=debug", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(LogFilterParse, DirectiveParts) {
  // Commas inside braces or quotes do not end a directive, so this text gives one directive with
  // three fields, and the quoted value keeps its comma. A field without "=" has no value at all,
  // which differs from an empty one.
  auto f = Filter::parse("corvane_http[req{org=acme,user=\"a, b\",flag}]=debug");
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(f->directives().size(), 1u);
  const auto& d = f->directives()[0];
  EXPECT_EQ(d.target, "corvane_http");
  EXPECT_EQ(d.span, "req");
  ASSERT_EQ(d.fields.size(), 3u);
  EXPECT_EQ(d.fields[0].name, "org");
  EXPECT_EQ(d.fields[0].value, "acme");
  EXPECT_EQ(d.fields[1].value, "a, b");
  EXPECT_FALSE(d.fields[2].value.has_value());
  EXPECT_EQ(d.level, LevelFilter::Debug);
}

TEST(LogFilterDecision, MostSpecificDirectiveDecides) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
  };
  // Targets match as plain text prefixes, so "corvane_http" also covers "corvane_http_server". The
  // longest matching target wins wherever it stands in the list; between equal ones the later
  // wins, so "info,debug" lets Debug through and "debug,info" does not. A directive for a span
  // leaves these events, which are in no span, untouched.
  const Case cases[] = {
      {"info", Level::Info, "anything", true},
      {"info", Level::Debug, "anything", false},
      {"warn", Level::Error, "x", true},
      {"off", Level::Error, "x", false},
      {"", Level::Error, "x", false},
      {"corvane_http", Level::Trace, "corvane_http_server", true},
      {"corvane_http", Level::Error, "corvane_db", false},
      {"corvane_http=debug", Level::Info, "other", false},
      {"warn,corvane_http=debug", Level::Debug, "corvane_http::routes", true},
      {"warn,corvane_http=debug", Level::Info, "corvane_db", false},
      {"corvane_http=debug,corvane_http::routes=error", Level::Warn, "corvane_http::routes", false},
      {"corvane_http::routes=error,corvane_http=debug", Level::Warn, "corvane_http::server", true},
      {"trace,corvane=off", Level::Error, "corvane_db", false},
      {"info,debug", Level::Debug, "x", true},
      {"debug,info", Level::Debug, "x", false},
      {"trace,[request]=off", Level::Info, "x", true},
      {"[request]=trace", Level::Info, "x", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target, {}), c.passes) << c.filter << " / " << c.target;
    // Without field conditions the cheap check has to agree exactly with the full one.
    EXPECT_EQ(f->may_enable(c.level, c.target), c.passes) << c.filter << " / " << c.target;
  }
}

TEST(LogFilterDecision, FieldNarrowing) {
  auto f = Filter::parse("warn,corvane_http[{org=acme}]=debug,corvane_db[{rows}]=off");
  ASSERT_TRUE(f);
  const Field acme[] = {{"message", "m"}, {"org", "acme"}};
  const Field other[] = {{"message", "m"}, {"org", "zeta"}};
  // A condition without a value asks just for the name: any "rows" field selects the "off"
  // directive, which hides even Error. The acme event has no such field and falls back to "warn".
  const Field rows[] = {{"rows", 3}};
  // The cheap check lets a possibly matching event through; the fields decide.
  EXPECT_TRUE(f->may_enable(Level::Debug, "corvane_http"));
  EXPECT_TRUE(f->enabled(Level::Debug, "corvane_http", acme));
  EXPECT_FALSE(f->enabled(Level::Debug, "corvane_http", other));
  EXPECT_TRUE(f->enabled(Level::Warn, "corvane_http", other));
  EXPECT_FALSE(f->enabled(Level::Error, "corvane_db", rows));
  EXPECT_TRUE(f->enabled(Level::Error, "corvane_db", acme));
  // Values of other kinds compare by their written text; the last recording of a name counts.
  auto n = Filter::parse("x[{n=42,ok=true}]=info");
  ASSERT_TRUE(n);
  const Field numbers[] = {{"n", 1}, {"ok", true}, {"n", std::uint64_t{42}}};
  EXPECT_TRUE(n->enabled(Level::Info, "x", numbers));
  // The first two entries leave n at 1, so the condition n=42 fails; with the third entry the
  // later 42 replaces it.
  EXPECT_FALSE(n->enabled(Level::Info, "x", std::span(numbers, 2)));
}

TEST(LogFilterDecision, MaxLevel) {
  EXPECT_EQ(Filter().max_level(), LevelFilter::Off);
  // The most verbose level of any directive counts, whatever its target, so trace outweighs both
  // warn and off.
  EXPECT_EQ(Filter::parse("warn,corvane_db=trace,x=off")->max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::of_level(LevelFilter::Error).max_level(), LevelFilter::Error);
}

}  // namespace
