// The math kind's expression language and its literals.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "transforms/math_expr.hpp"
#include "transforms/math_format.hpp"

namespace corvane::transforms {
namespace {

// The value as JSON text through the default formatting, or "error: ...".
std::string eval(std::string_view expression) {
  // Folds value and error into one text so that a single table can hold both. Text results keep
  // their JSON quotes, which tells the text "7" from the number 7.
  auto v = math::evaluate(expression);
  if (!v) return "error: " + v.error();
  return json::to_text(format_math_result(*v, std::nullopt, std::nullopt, false));
}

TEST(MathExpressions, ValuesOperatorsAndErrors) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Integer division cuts toward zero (-7 / 2 is -3) and the remainder takes the sign of the left
  // side (7 % -3 is 1). Powers group from the right, so 2 ^ 3 ^ 2 is 2 ^ 9 = 512, and bind tighter
  // than a leading minus, so -2 ^ 2 is -4. One float operand makes the result a float. Positions
  // in errors count from zero: in "1 2" the second number is at 2.
  const Case cases[] = {
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"7 % -3", "1"},
      {"7.0 / 2", "3.5"},
      {"2 ^ 3 ^ 2", "512"},
      {"2 ^ -1", "0.5"},
      {"-2 ^ 2", "-4"},
      {"1e3 + 1", "1001.0"},
      {".5 * 2", "1.0"},
      {"1 < 2 && 2 <= 2 || false", "true"},
      {"!(1 == 1)", "false"},
      {"1 == 1.0", "true"},
      {"\"a\" + \"b\\\"\"", "\"ab\\\"\""},
      {"\"a\" < \"b\"", "true"},
      {"1, 2.5, true", "[1,2.5,true]"},
      {"()", "null"},
      {"1 / 0", "error: division by zero"},
      {"9223372036854775807 * 2", "error: integer overflow"},
      {"99999999999999999999", "error: integer literal 99999999999999999999 is out of range"},
      {"abc", "error: unknown identifier 'abc'"},
      {"1 +", "error: unexpected end of expression"},
      {"(1", "error: expected ')' at position 2"},
      {"1 2", "error: unexpected '2' at position 2"},
      {"\"x\" * 2", "error: cannot apply '*' to string and integer"},
      {"1 && true", "error: '&&' needs booleans, got integer"},
      {"", "error: empty expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST(MathExpressions, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '(');
  // The depth limit has to answer before the end of the text is reached, since a parser that
  // recursed for all 100000 parentheses could exhaust the stack.
  EXPECT_EQ(eval(deep), "error: expression nests too deeply");
}

TEST(MathLiterals, DataBecomesValuesNeverCode) {
  auto lit = [](std::string_view json_text) {
    return expression_literal(boost::json::parse(json_text));
  };
  EXPECT_EQ(lit("\"12\""), "12");
  // Negative numbers get parentheses so that they stay one operand: (-3) ^ 2 is 9, but a bare -3 ^
  // 2 would be -9.
  EXPECT_EQ(lit("\"-4\""), "(-4)");
  EXPECT_EQ(lit("\"2.50\""), "2.5");
  EXPECT_EQ(lit("-3"), "(-3)");
  EXPECT_EQ(lit("2.0"), "2.0");
  // A text that is no number as a whole becomes a quoted literal, so its parenthesis and plus
  // can't join the expression around it.
  EXPECT_EQ(lit("\"1) + (2\""), "\"1) + (2\"");
  EXPECT_EQ(lit("\"a\\\"b\\\\\""), "\"a\\\"b\\\\\"");
  // Whatever a text holds, evaluating its literal gives the text back.
  for (const char* text : {"x\" + 1 + \"", "\\", "target.a", "1 + 1", "\"", "\n"}) {
    // This round trip holds for texts that don't read as numbers; "12" would come back as an
    // integer, as the first case above shows.
    auto v = math::evaluate(expression_literal(boost::json::value(text)));
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(std::get<std::string>(*v), text);
  }
}

TEST(MathFormat, FloatsTextsAndTypes) {
  using config::MathEvalType;
  auto text = [](const boost::json::value& v) { return json::to_text(v); };
  // 2.125 is exact in binary and so a true tie; 2.13 shows that it rounds away from zero, where
  // half-to-even would give 2.12.
  EXPECT_EQ(text(format_math_float(2.125, 2, false)), "2.13");
  EXPECT_EQ(text(format_math_float(10, 2, true)), "\"10.00\"");
  EXPECT_EQ(text(format_math_float(2.0, std::nullopt, true)), "\"2\"");
  // JSON has no infinity, so the result is null.
  EXPECT_EQ(text(format_math_float(1.0 / 0.0, std::nullopt, false)), "null");
  // The number of decimals is capped at 65535. The other four characters are the 1, the point and
  // the two quotes.
  EXPECT_EQ(text(format_math_float(1.23456, 70000, true)).size(), 65535u + 4u);
  // A float beyond the integer range stops at the largest 64-bit integer.
  EXPECT_EQ(text(format_math_result(math::Value(1e300), MathEvalType::Int, std::nullopt, false)),
            "9223372036854775807");
  EXPECT_EQ(text(format_math_result(math::Value(std::string("-12")), MathEvalType::Int,
                                    std::nullopt, false)),
            "-12");
  EXPECT_EQ(text(format_math_result(math::Value(std::string("1e2")), MathEvalType::Float,
                                    std::nullopt, false)),
            "100.0");
  EXPECT_EQ(text(format_math_result(math::Value(std::string("true")), MathEvalType::Bool,
                                    std::nullopt, false)),
            "true");
  EXPECT_EQ(text(format_math_result(math::Value(true), std::nullopt, std::nullopt, true)),
            "\"true\"");
  // Asking for decimals applies to integers too, so 5 with two of them becomes 5.00.
  EXPECT_EQ(text(format_math_result(math::Value(std::int64_t{5}), std::nullopt, 2, true)),
            "\"5.00\"");
}

}  // namespace
}  // namespace corvane::transforms
