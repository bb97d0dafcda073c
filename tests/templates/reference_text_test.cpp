/*
 * Feeds literal texts to four free functions and compares each answer with a value written beside
 * it: whether a text is exactly one marker, when a text counts as a JSON value, how escaped bars
 * are unescaped, and what a path finds in a document. The cases share no state, so a row can be
 * added or moved freely.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "templates/reference_text.hpp"

namespace {

using namespace corvane::templates;

// Whitespace around the marker is ignored, but text after its closing bar is not: `a|x| y|` closes
// at the second bar and leaves ` y|` over. `a|` passes without a name, while `a|x` fails for want
// of a closing bar.
TEST(IsSingleReference, Forms) {
  struct Case { const char* text; bool single; };
  const Case cases[] = {
      {"a|x|", true},       {"  a|x::y|\n", true}, {"e|HOME|", true},  {"i|body|", true},
      {"a|", true},         {"a", false},          {"", false},        {"a|x| ", true},
      {"a|x| a|y|", false}, {"a|x |", true},       {"a|x| y|", false}, {"b|x|", false},
      {"a|x", false},       {"x a|y|", false},
      // Where the marker reader closes the marker decides: escaped bars and bars inside brackets
      // end nothing, whatever follows them; a marker inside it is part of it.
      {"a|x::jq::.a \\| length|", true}, {"a|x::jq::[.[] | .a]|", true},
      {"a|x::jq::[.[] | .a] \\| add|", true}, {"a|a|v| -> w|", true},
      {"a|f::a|g| x|", true},   {"a|x| \\|", false}, {"a|x\\| a|y|", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_reference(c.text), c.single) << c.text;
}

// Outer blanks are dropped, then the text must already be in compact form: `[1,2]` is a value and
// `[1, 2]` is not. A quoted string such as `"x"` gives nothing even though it is valid JSON.
TEST(NormalizeJsonText, OnlyCompactFormsAreValues) {
  struct Case { const char* text; const char* value; };  // value nullptr: nothing
  const Case cases[] = {
      {"42", "42"},          {"1.5", "1.5"},         {"[1,2]", "[1,2]"},  {" [1,2] ", "[1,2]"},
      {"[1, 2]", nullptr},   {"1e2", nullptr},       {"007", nullptr},    {"null", "null"},
      {" true", "true"},     {"\"x\"", nullptr},     {"hello", nullptr},  {"{\"a\":1}", "{\"a\":1}"},
      {"{\"a\": 1}", nullptr},
  };
  for (const auto& c : cases) {
    auto v = normalize_json_text(c.text);
    if (!c.value) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, boost::json::parse(c.value)) << c.text;
    }
  }
}

// A bar loses just the one backslash directly before it, so `\\|` becomes `\|` and not `|`.
TEST(UnescapePipes, ReplacesBackslashBar) {
  EXPECT_EQ(unescape_pipes("x\\|y\\\\|z"), "x|y\\|z");
  EXPECT_EQ(unescape_pipes("plain"), "plain");
}

TEST(LookupJsonPath, Segments) {
  const auto doc = boost::json::parse(
      R"({"a":{"b":[10,{"c":"x"}]},"d.e":1,"k]":2,"list":[5,6],"":3})");
  struct Case { const char* path; const char* value; };
  const Case cases[] = {
      {"", nullptr},  // whole document, checked below
      {"a.b[0]", "10"},
      {"a.b.1.c", "\"x\""},
      {"a.b[1].c", "\"x\""},
      {"['d.e']", "1"},
      {"['k]']", "2"},
      {"list.+1", "6"},
      {"list[2]", "missing"},
      {"list.x", "missing"},
      {"a[0]", "missing"},
      {"a.missing", "missing"},
      {"a.b[0].c", "missing"},
  };
  // The document has a member with an empty name, yet the empty path means the whole document and
  // not that member's 3.
  EXPECT_EQ(*lookup_json_path(doc, ""), doc);
  for (const auto& c : cases) {
    if (!c.value) continue;
    auto v = lookup_json_path(doc, c.path);
    if (std::string_view(c.value) == "missing") {
      EXPECT_FALSE(v) << c.path;
    } else {
      ASSERT_TRUE(v) << c.path;
      EXPECT_EQ(*v, boost::json::parse(c.value)) << c.path;
    }
  }
}

}  // namespace
