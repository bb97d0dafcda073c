#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "template_sources/replace_in_text.hpp"

namespace corvane::template_sources {
namespace {

struct Case {
  std::string target;
  std::optional<std::string> find;
  std::optional<std::string> replacement;
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> values;
  std::string expected;
  std::optional<std::string> error;
};

TEST(ReplaceInText, PlainAndGroupReplacements) {
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"banana", "a", "b", {}, {}, "bbnbnb", {}},
      {"banana", "an", "x", {}, {}, "bxxa", {}},
      {"banana", "a", {}, {}, {}, "banana", {}},
      {"banana", {}, "b", {}, {}, "banana", {}},
      {"abc", "", "-", {}, {}, "-a-b-c-", {}},
      {"\u00e9t\u00e9", "", "|", {}, {}, "|\u00e9|t|\u00e9|", {}},
      {"a(b", {}, {}, "(", {}, "a(b", {}},
      {"a-b", "-", "+", "(", V{"x"}, "a+b", "Invalid regex pattern"},
      {"10-20 and 3-4", {}, {}, "(\\d+)-(\\d+)", V{"X", "Y"}, "X-Y and X-Y", {}},
      {"abba", {}, {}, "(a)|(b)", V{"1", "2"}, "1221", {}},
      {"x5 x", {}, {}, "x(\\d)?", V{"9"}, "x9 x", {}},
      {"ab", {}, {}, "b(c?)", V{"Z"}, "abZ", {}},
      {"1-2", "-", "+", "(\\d)", V{"0"}, "0+0", {}},
      {"no groups here", {}, {}, "o", V{"0"}, "no groups here", {}},
      // More groups than texts: the extra group stays.
      {"k=v", {}, {}, "(\\w)=(\\w)", V{"K"}, "K=v", {}},
      // Nested groups: the outer one is replaced, the inner one is part of it.
      {"ab", {}, {}, "(a(b))", V{"X", "Y"}, "X", {}},
      // Digits and white space of every script.
      {"\u0661\u0662\u3000x", {}, {}, "(\\d+)(\\s)", V{"N", "_"}, "N_x", {}},
      // Empty matches move on by one character.
      {"aXa", {}, {}, "(a*)", V{"-"}, "-X-", {}},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    auto error = replace_in_text(target, c.find, c.replacement, c.pattern, c.values);
    EXPECT_EQ(target, c.expected) << c.target << " / " << c.pattern.value_or("-");
    EXPECT_EQ(error, c.error) << c.target << " / " << c.pattern.value_or("-");
  }
}

}  // namespace
}  // namespace corvane::template_sources
