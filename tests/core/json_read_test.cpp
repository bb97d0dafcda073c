/*
 * Feeds whole texts to read_json and checks either the value built or the message, line and column
 * of the error. Failing texts sit in tables of ErrorCase that go through expect_error; good ones
 * are compared as values or as the text to_text writes back. Lines count from 1 and columns count
 * the bytes read on the line, so column 0 means none yet. Nesting is bounded by a budget, which
 * expect_error sets to 128 unless told otherwise.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace {

using corvane::json::read_json;
using corvane::json::to_text;

// The text is a std::string so that a case can hold a zero byte, which the whitespace test needs.
struct ErrorCase {
  std::string text;
  const char* message;
  std::size_t line;
  std::size_t column;
};

// A failed ASSERT leaves only this helper, before error() is called on a good result, and the
// caller's loop goes on with the next case.
void expect_error(const ErrorCase& c, std::uint32_t budget = 128) {
  auto r = read_json(c.text, budget);
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().message, c.message) << c.text;
  EXPECT_EQ(r.error().line, c.line) << c.text;
  EXPECT_EQ(r.error().column, c.column) << c.text;
}

TEST(JsonRead, ErrorTextCarriesPosition) {
  auto r = read_json("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF while parsing a value at line 1 column 0");
  r = read_json("{\n  \"a\": 1,\n  \"b\": 2\n}\n\n  }");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailing characters at line 6 column 3");
}

TEST(JsonRead, EndOfInputErrors) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {" \t\r ", "EOF while parsing a value", 1, 4},
      {"\n\n", "EOF while parsing a value", 3, 0},
      {"nul", "EOF while parsing a value", 1, 3},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1)", "EOF while parsing an object", 1, 6},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {R"("abc)", "EOF while parsing a string", 1, 4},
      {R"("ab\)", "EOF while parsing a string", 1, 4},
      {R"("\u12)", "EOF while parsing a string", 1, 5},
      {R"("\uD800)", "EOF while parsing a string", 1, 7},
      {R"("\uD800\)", "EOF while parsing a string", 1, 8},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(JsonRead, SyntaxErrors) {
  // The place is that of the first byte that cannot fit. In nulx that is the x, inside the word,
  // while truex holds a complete true and the x is left over as trailing characters. A trailing
  // comma is reported at the bracket after it, not at the comma: column 4 for [1,].
  const ErrorCase cases[] = {
      {"x", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"True", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"[1,,2]", "expected value", 1, 4},
      {"[\n  1,\n  x\n]", "expected value", 3, 3},
      {"[\"\xC3\xA9\", x]", "expected value", 1, 8},  // columns count bytes
      {"nulx", "expected ident", 1, 4},
      {"nil", "expected ident", 1, 2},
      {"[tru]", "expected ident", 1, 5},
      {"falsy", "expected ident", 1, 5},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"[1, \n ]", "trailing comma", 2, 2},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[1] x", "trailing characters", 1, 5},
      {"1 2", "trailing characters", 1, 3},
      {"[1]]", "trailing characters", 1, 4},
      {"truex", "trailing characters", 1, 5},
      {"0x1F", "trailing characters", 1, 2},
      {"1.5.3", "trailing characters", 1, 4},
      {R"("a""b")", "trailing characters", 1, 4},
      {"{}\n\n  }", "trailing characters", 3, 3},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(JsonRead, NumberErrors) {
  // A malformed number fails at the offending byte, so 01 stops at its second digit. A number out
  // of range is reported at its last digit, column 5 for 1e400, because its size is known only
  // once it has been read. An exponent too long for an integer must end the same way and not wrap
  // round.
  const ErrorCase cases[] = {
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"-x", "invalid number", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"[1e+]", "invalid number", 1, 5},
      {"1e400", "number out of range", 1, 5},
      {"[-1.5e400]", "number out of range", 1, 9},
      {"1.7976931348623159e308", "number out of range", 1, 22},
      {"1e99999999999999999999999", "number out of range", 1, 25},
      {"0.001e99999", "number out of range", 1, 11},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(JsonRead, StringErrors) {
  const ErrorCase cases[] = {
      {R"("\q")", "invalid escape", 1, 3},
      {R"("\u12x4")", "invalid escape", 1, 6},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\uD800\uD800")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\uD800")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800x")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      // Text that is not UTF-8 is reported once the string has been read, at its closing quote.
      {"\"\xFF\"", "invalid unicode code point", 1, 3},
      {"\"\xC3\xA9\x80\"", "invalid unicode code point", 1, 5},  // stray continuation byte
      {"\"\xC0\xAF\"", "invalid unicode code point", 1, 4},      // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point", 1, 6},  // above U+10FFFF
      {"\"\xE2\x82\"", "invalid unicode code point", 1, 4},      // cut short
      {"\"\xE2\x82\\n\"", "invalid unicode code point", 1, 6},   // cut short by an escape
      {"{\"\xFF\":1}", "invalid unicode code point", 1, 4},
  };
  for (const auto& c : cases) expect_error(c);
}

TEST(JsonRead, NumberKinds) {
  using boost::json::kind;
  struct Case {
    const char* text;
    kind k;
    boost::json::value v;
  };
  // Whole numbers are uint64 without a minus and int64 with one; those that fit neither become
  // doubles, as 18446744073709551616 does, one past the uint64 maximum. An exponent makes a double
  // even of a whole value such as 1E5. A value too small for a double becomes 0.0 without an
  // error, and a zero stays zero however large its exponent.
  const Case cases[] = {
      {"0", kind::uint64, std::uint64_t{0}},
      {"9223372036854775807", kind::uint64, std::uint64_t{9223372036854775807u}},
      {"18446744073709551615", kind::uint64, std::numeric_limits<std::uint64_t>::max()},
      {"-1", kind::int64, std::int64_t{-1}},
      {"-9223372036854775808", kind::int64, std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551616", kind::double_, 18446744073709551616.0},
      {"-9223372036854775809", kind::double_, -9223372036854775808.0},
      {"-18446744073709551615", kind::double_, -18446744073709551615.0},
      {"123456789012345678901234567890", kind::double_, 1.2345678901234568e29},
      {"0.0", kind::double_, 0.0},
      {"1E5", kind::double_, 100000.0},
      {"1e+2", kind::double_, 100.0},
      {"2.5e-3", kind::double_, 0.0025},
      {"0.1", kind::double_, 0.1},
      {"9007199254740993.0", kind::double_, 9007199254740992.0},  // ties to even
      {"2.2250738585072011e-308", kind::double_, 2.2250738585072011e-308},
      {"1.7976931348623157e308", kind::double_, 1.7976931348623157e308},
      {"4.9e-324", kind::double_, 4.9406564584124654e-324},
      {"1e-400", kind::double_, 0.0},
      {"0e99999999999999999999", kind::double_, 0.0},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->kind(), c.k) << c.text;
    EXPECT_EQ(*r, c.v) << c.text;
  }
}

TEST(JsonRead, NegativeZeroKeepsItsSign) {
  // Plain -0 looks like an integer but must become a double, because int64 has no negative zero.
  // -1e-400 rounds to zero and keeps its minus.
  for (const char* text : {"-0", "-0.0", "-1e-400"}) {
    auto r = read_json(text);
    ASSERT_TRUE(r && r->is_double()) << text;
    EXPECT_EQ(r->get_double(), 0.0) << text;
    // Equality treats 0.0 and -0.0 as the same, so only signbit can see a lost sign.
    EXPECT_TRUE(std::signbit(r->get_double())) << text;
  }
}

TEST(JsonRead, StringEscapesAndUtf8) {
  struct Case {
    const char* text;
    std::string value;
  };
  // A surrogate pair joins into one code point: D83D and DE00 give 10000 + 3D * 400 + 200 = 1F600
  // in hex, written as four UTF-8 bytes. The case with ED 9F BF and EE 80 80 holds the neighbours
  // on either side of the surrogate range, and 7F, which is allowed unescaped.
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0041b")", "aAb"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xED\x9F\xBF\xEE\x80\x80\x7F\"", "\xED\x9F\xBF\xEE\x80\x80\x7F"},
      {"\"\xC3\xA9\\n\xC3\xA9\"", "\xC3\xA9\n\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r && r->is_string()) << c.text;
    EXPECT_EQ(std::string(r->get_string()), c.value) << c.text;
  }
}

// One copy of open may hold several brackets, so the levels opened can be a multiple of depth.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonRead, DepthBudget) {
  // A budget of 128 lets 127 containers be open at once; the next one is refused at its opening
  // byte.
  EXPECT_TRUE(read_json(nested(127, "[", "1", "]")));
  expect_error({nested(128, "[", "1", "]"), "recursion limit exceeded", 1, 128});
  EXPECT_TRUE(read_json(nested(127, R"({"a":)", "1", "}")));
  // Each copy is five bytes long, so the 128th brace is at 127 * 5 + 1 = 636.
  expect_error({nested(128, R"({"a":)", "1", "}"), "recursion limit exceeded", 1, 636});
  // Each copy opens two levels in six bytes, so the 128th opening is the brace of the 64th copy,
  // at 63 * 6 + 2 = 380.
  expect_error({nested(64, R"([{"a":)", "1", "}]"), "recursion limit exceeded", 1, 380});
  // Closed containers give their level back.
  const std::string deep = nested(126, "[", "", "]");
  // Each inner array needs 126 levels besides the outer one, so the second fits only if the first
  // has released its own.
  EXPECT_TRUE(read_json("[" + deep + "," + deep + "]"));
  // The budget is a parameter.
  EXPECT_TRUE(read_json("[[1],{}]", 3));
  expect_error({"[[[1]]]", "recursion limit exceeded", 1, 3}, 3);
  // A large budget is no risk to the stack.
  EXPECT_TRUE(read_json(nested(100000, "[", "", "]"), 200000));
}

TEST(JsonRead, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto r = read_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r);
  // The text is compared because equality of objects does not look at the order of members, which
  // is half of what is tested here.
  EXPECT_EQ(to_text(*r), R"({"a":3,"b":2})");
  r = read_json(R"({"a":{"x":1},"b":0,"a":[2,{"a":1,"a":null}]})");
  ASSERT_TRUE(r);
  // The later value replaces the earlier one whole, even when an array takes the place of an
  // object; nothing is merged. The same rule holds inside the nested object.
  EXPECT_EQ(to_text(*r), R"({"a":[2,{"a":null}],"b":0})");
}

TEST(JsonRead, WhitespaceAroundValues) {
  auto r = read_json(" \t\r\n[ 1 ,\n\t{ \"a\" : true } , null ] \t\r\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(to_text(*r), R"([1,{"a":true},null])");
  // Only the four JSON whitespace bytes may follow the value.
  expect_error({std::string("[1]\0", 4), "trailing characters", 1, 4});
  // A form feed is whitespace to the C library's isspace but not to JSON.
  expect_error({"[1]\f", "trailing characters", 1, 4});
  // These two bytes are a no-break space in UTF-8; the error points at the first of them.
  expect_error({"[1]\xC2\xA0", "trailing characters", 1, 4});
}

TEST(JsonRead, RoundTripWithWriter) {
  // The texts are already in the writer's compact form, with its spelling of numbers and escapes,
  // since to_text must give them back byte for byte. A new one has to be written the same way.
  const char* docs[] = {
      R"({"a":[1,-2,3.5,"x\ny\"",null,true,false],"b":{"c":{}},"d":[],"e":18446744073709551615})",
      R"([-9223372036854775808,1e-7,1.5e300,-0.0,0.30000000000000004,"\u0001\u001f"])",
      "{\"h\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"\":[[[]]],\"z\":{\"y\":{\"x\":\"w\"}}}",
  };
  for (const char* doc : docs) {
    auto r = read_json(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().text();
    EXPECT_EQ(to_text(*r), doc);
    // The indented form differs in its bytes, so it is read again and the values are compared
    // instead.
    auto again = read_json(corvane::json::to_pretty_text(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
}

}  // namespace
