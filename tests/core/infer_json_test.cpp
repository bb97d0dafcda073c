// Typing of texts by their look, as custom bodies, CSV fields and command output use it.

#include <gtest/gtest.h>

#include <string>

#include <boost/json/value.hpp>

#include "core/infer_json.hpp"
#include "core/json_write.hpp"

namespace corvane::json {
namespace {

// Results are compared as JSON text because that shows the type chosen: 42 without quotes is a
// number, while quotes mean the text stayed a string.
TEST(InferJson, TypesTextsByTheirLook) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Spaces keep a number a string, as in " 12", but are dropped around an array or object, so "
  // [1] " gives [1]. Text that opens like a container but does not parse stays a string.
  const Case cases[] = {
      {"42", "42"},
      {"-42", "-42"},
      {"+7", "7"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"True", "\"True\""},
      {"null", "\"null\""},
      {" 12", "\" 12\""},
      {"12 ", "\"12 \""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {"[1,2]", "[1,2]"},
      {" [1] ", "[1]"},
      {" {\"a\": [1]} ", "{\"a\":[1]}"},
      {"[1, 2", "\"[1, 2\""},
      {"{not json}", "\"{not json}\""},
      {"inf", "\"inf\""},
      {"NaN", "\"NaN\""},
      {"1e999", "\"1e999\""},
      {"", "\"\""},
      {"-", "\"-\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(infer_json_value(c.in)), c.out) << c.in;
}

TEST(InferJson, NumbersBeyondInt64AreFloats) {
  const auto exponent = infer_json_value("2e3");
  ASSERT_TRUE(exponent.is_double());
  EXPECT_EQ(exponent.get_double(), 2000.0);
  // Twenty nines are one short of 1e20, and the nearest double is 1e20 itself, so an exact
  // comparison holds.
  const auto big = infer_json_value("99999999999999999999");
  ASSERT_TRUE(big.is_double());
  EXPECT_EQ(big.get_double(), 1e20);
  // One past the int64 maximum would still fit an unsigned integer, yet a double is expected. The
  // int64 minimum stays an integer.
  EXPECT_TRUE(infer_json_value("9223372036854775808").is_double());
  EXPECT_TRUE(infer_json_value("-9223372036854775808").is_int64());
}

}  // namespace
}  // namespace corvane::json
