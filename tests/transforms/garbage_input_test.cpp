// Texts from configuration and data reach the query parser and the expression evaluator as they
// are: arbitrary input must give a value or an error, never a crash or a hang.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/json.hpp>

#include "transforms/jsonpath.hpp"
#include "transforms/math_expr.hpp"

namespace corvane::transforms {
namespace {

std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t n = len(rng); n > 0; --n) out.push_back(alphabet[pick(rng)]);
  return out;
}

TEST(GarbageInput, QueriesParseOrFailAndEvaluateSafely) {
  std::mt19937 rng(20261217);
  auto data = boost::json::parse(R"({"a":[1,{"b":"x","c":[2,3]},null],"d":{"e":true},"":0})");
  constexpr std::string_view kAlphabet = "$@.[]()*,:?!=<>&|'\"\\-0123456789abcelnstu _";
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = "$" + random_text(rng, kAlphabet, 24);
    auto q = jsonpath::parse(text);
    if (!q) continue;
    ++parsed;
    for (const auto& node : jsonpath::evaluate(*q, data)) ASSERT_NE(node.value, nullptr);
  }
  EXPECT_GT(parsed, 0);
}

TEST(GarbageInput, ExpressionsEvaluateOrFail) {
  std::mt19937 rng(1217);
  constexpr std::string_view kAlphabet = "0123456789.eE+-*/%^()!=<>&|,\" \\truefalsx";
  for (int i = 0; i < 20000; ++i) {
    auto v = math::evaluate(random_text(rng, kAlphabet, 32));
    (void)v;
  }
  SUCCEED();
}

}  // namespace
}  // namespace corvane::transforms
