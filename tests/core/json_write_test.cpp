/*
 * Compares the writer's output with literal texts, so a change of one character in numbers,
 * escapes or indentation shows up here. The two number functions are tested apart because they
 * differ on the same double: 5.0 is "5.0" in one and "5" in the other.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "core/json_write.hpp"

namespace {

using corvane::json::number_text;
using corvane::json::plain_decimal;

TEST(JsonNumberText, FloatForms) {
  struct Case { double x; const char* text; };
  // Plain digits hold from 0.00001 up to 9999999999999998.0; 9.99999e-6 and 1e16 already take an
  // exponent. NaN and infinity become null because JSON has no number for them.
  const Case cases[] = {
      {5.0, "5.0"}, {0.00001, "0.00001"}, {1234.5, "1234.5"}, {1e16, "1e16"}, {1e-7, "1e-7"},
      {1.5e300, "1.5e300"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {1.5e-7, "1.5e-7"}, {-2.5, "-2.5"},
      {9999999999999998.0, "9999999999999998.0"}, {0.1 + 0.2, "0.30000000000000004"},
      {9.99999e-6, "9.99999e-6"}, {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.x), c.text) << c.x;
}

TEST(JsonNumberText, PlainDecimal) {
  struct Case { double x; const char* text; };
  // No exponent at either end here: 1e21 is written out with its 21 zeros.
  const Case cases[] = {
      {5.0, "5"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {0.5, "0.5"},
      {365, "365"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.25, "-2.25"},
      {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.x), c.text) << c.x;
}

TEST(JsonWriter, EscapesAndLayout) {
  boost::json::value v = {{"s", "q\"\\\b\f\n\r\t\x01\x1f é"}, {"a", boost::json::array{}},
                          {"o", boost::json::object{}}, {"n", nullptr}, {"i", -3},
                          {"u", std::numeric_limits<std::uint64_t>::max()}};
  // The fixed key order relies on boost::json::object keeping insertion order.
  EXPECT_EQ(corvane::json::to_text(v),
            R"({"s":"q\"\\\b\f\n\r\t\u0001\u001f é","a":[],"o":{},"n":null,"i":-3,"u":18446744073709551615})");
  boost::json::value p = {{"a", boost::json::array{1, 2}}, {"b", {{"c", true}}}};
  EXPECT_EQ(corvane::json::to_pretty_text(p),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {\n    \"c\": true\n  }\n}");
}

}  // namespace
