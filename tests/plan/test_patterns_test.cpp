#include "plan/test_patterns.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace corvane::plan {
namespace {

TEST(TestPatterns, LikePatternsMatchWholeTargetsLiterally) {
  EXPECT_EQ(like_to_regex("1+1=%", false), "^1\\+1=.*$");
  EXPECT_EQ(like_to_regex("a_b", true), "(?i)^a.b$");

  config::Test test;
  test.like = "#a-b&c~{d}[e]|f%";
  test.ilike = "ab_";
  test.not_like = "x%";
  compile_test_patterns(test);
  ASSERT_TRUE(test.compiled_like && test.compiled_ilike && test.compiled_not_like);
  EXPECT_TRUE(RE2::FullMatch("#a-b&c~{d}[e]|f and more", *test.compiled_like));
  EXPECT_FALSE(RE2::PartialMatch("x#a-b&c~{d}[e]|f", *test.compiled_like));
  EXPECT_TRUE(RE2::PartialMatch("ABc", *test.compiled_ilike));
  EXPECT_FALSE(RE2::PartialMatch("ab\n", *test.compiled_ilike));  // "_" is not a line feed
  EXPECT_FALSE(test.compiled_regex);

  // Filled slots are kept; a second pass compiles nothing anew.
  const auto first = test.compiled_like;
  compile_test_patterns(test);
  EXPECT_EQ(test.compiled_like, first);
}

}  // namespace
}  // namespace corvane::plan
