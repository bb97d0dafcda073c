#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "templates/markers.hpp"

namespace {

using corvane::templates::find_action_markers;
using corvane::templates::marker_root_name;
using List = std::vector<std::string>;

TEST(FindActionMarkers, OpeningAndClosingRules) {
  struct Case { std::string text; List found; };
  const Case cases[] = {
      {"a|x|", {"x"}},
      {"a|x| and a|y|", {"x", "y"}},
      {"a||", {""}},
      {"data|x|", {}},
      {"1a|x|", {}},
      {"_a|x|", {"x"}},
      {"(a|x|)", {"x"}},
      {"=a|x|", {"x"}},
      {"go a|x|", {"x"}},
      {"\u00e9a|x|", {}},
      {"\u00b2a|x|", {}},
      {"\\na|x|", {"x"}},
      {"\\qa|x|", {}},
      {"na|x|", {}},
      {"a|x\\|y|", {"x\\|y"}},
      {"a|x|y|", {"x"}},
      {"a|f(x|y)|", {"f(x|y)"}},
      {"a|x[|", {}},
      {"a|A::b->default(a|C::d|)|", {"C::d"}},
      {"a|A::b a|C::d| |", {"A::b a|C::d| "}},
      // Inside the quotes of a bracketed key a bar closes nothing and an opener opens nothing.
      {"x a|body::['a|b']| y", {"body::['a|b']"}},
      {"a|body::['a|b|c'].d|", {"body::['a|b|c'].d"}},
      {"a|x\n|", {}},
      {"a|" + std::string(600, 'x') + "|", {}},
      {"a|" + std::string(497, 'x') + "|", {std::string(497, 'x')}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_action_markers(c.text), c.found) << c.text;
}

// A path whose last member is named "a" ends in "a|", which reads as an opener too: the marker
// still closes on that bar, unless what follows it is a reference that lacks only its own bar.
TEST(FindActionMarkers, APathEndingInAMemberNamedAClosesOnItsBar) {
  struct Case { std::string text; List found; };
  const Case cases[] = {
      {"a|body::x.a|", {"body::x.a"}},
      {"a|body::a|", {"body::a"}},
      {"hello a|body::x.a| there", {"body::x.a"}},
      {"a|body::x.a| and a|body::y|", {"body::x.a", "body::y"}},
      {"a|body::x.a -> upper|", {"body::x.a -> upper"}},
      {"a|body::x.e| a|body::i|", {"body::x.e", "body::i"}},
      {"a|body::a|body::x||", {"body::a|body::x|"}},
      // An opener followed by a reference is an inner marker: the outer one does not close.
      {"a|body::name a|body::x", {}},
      {"a|body::name a|Fetch::x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_action_markers(c.text), c.found) << c.text;
}

TEST(FindActionMarkers, InputAndLookupFieldsAreNotMarkers) {
  struct Case { std::string text; List found; };
  const Case cases[] = {
      {R"({"name":"x","input":"a|Step::out|"})", {}},
      {R"({"name":"x","input": "a|Step::out|"})", {}},
      {R"({"name":"x","lookup":"a|Step::out|"})", {}},
      {R"({"name":"x","lookup": "a|Step::out|"})", {}},
      {"name: x\ninput: a|Step::out|", {}},
      {"name: x\nlookup: a|Step::out|", {}},
      {"input: a|Step::out|", {"Step::out"}},
      {R"({"name":"x","other":"a|Step::out|"})", {"Step::out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_action_markers(c.text), c.found) << c.text;
}

TEST(FindActionMarkers, CountsCharactersNotBytes) {
  // Multi-byte characters before and inside the marker keep the content intact.
  EXPECT_EQ(find_action_markers("\u00fc\u00fc a|na\u00efve::\u03a9|"), List{"na\u00efve::\u03a9"});
}

// Run data stands in a text between U+E010 and U+E011 and counts as one character, the closing
// mark: nothing in it opens, closes or cuts a marker, and a marker right after it opens.
TEST(FindActionMarkers, RunDataIsOneCharacter) {
  const std::string open = "\uE010", close = "\uE011";
  const std::string wide = open + std::string(1000, 'x') + close;
  struct Case { std::string text; List found; };
  const Case cases[] = {
      {"a|" + open + "x|y" + close + "|", {open + "x|y" + close}},
      {open + "a|x|" + close, {}},
      {"a|" + open + "(" + close + "|", {open + "(" + close}},
      {"a|" + open + "x\ny" + close + "|", {open + "x\ny" + close}},
      {"a|" + wide + "|", {wide}},
      {"a|" + std::string(498, 'x') + wide + "|", {std::string(498, 'x') + wide}},
      {"a|" + std::string(499, 'x') + wide + "|", {}},
      {open + "x" + close + "a|y|", {"y"}},
      {"a|" + open + "x" + close + "a|y||", {open + "x" + close + "a|y|"}},
      // A mark without its partner is an ordinary character.
      {open + " a|y|", {"y"}},
      {"a|" + close + "|", {close}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_action_markers(c.text), c.found) << c.text;
  // Bytes that are no UTF-8 count one position each.
  EXPECT_EQ(find_action_markers("a|" + std::string(497, '\xff') + "|").size(), 1u);
  EXPECT_TRUE(find_action_markers("a|" + std::string(500, '\xff') + "|").empty());
}

TEST(MarkerRootName, Names) {
  struct Case { const char* content; std::optional<std::string> name; };
  const Case cases[] = {
      {"FetchUser::email", "FetchUser"},
      {"  FetchUser  ::  email ", "FetchUser"},
      {"FetchUser::email -> upper", "FetchUser"},
      {"'FetchUser::email'", "FetchUser"},
      {"json_esc(FetchUser::email)", "FetchUser"},
      {"single_quote(x::y)", "x"},
      {"body", "body"},
      {"string(abc)", "string(abc)"},
      {"timestamp:ms", "timestamp:ms"},
      {"->upper", std::nullopt},
      {"::email", std::nullopt},
      {"", std::nullopt},
      {"''", std::nullopt},
      {"a|x|::y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_root_name(c.content), c.name) << c.content;
}

}  // namespace
