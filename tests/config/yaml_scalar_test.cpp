/*
 * Pins how YAML scalars get their types, first by calling `resolve_plain` on bare texts and then
 * by parsing documents where quoting, block style and tags come into play. Plain text may become
 * null, boolean, integer or float and otherwise stays a string. A core tag can force a type and
 * fail if the text does not fit, while an unknown tag is kept around the value. Comparisons go
 * through `Value` equality, so a row checks the type as well as the content.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "config/yaml/scalar.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/value.hpp"

namespace {

using corvane::yaml::parse;
using corvane::yaml::resolve_plain;
using corvane::yaml::Value;

TEST(YamlScalar, PlainTyping) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    Value expected;
  };
  // Spelling rules differ by kind: `true` and `false` match in any case, while null and infinity
  // accept only certain forms, so `nULL` and `.iNf` stay texts. Prefixes must be lower case.
  // Integers above INT64_MAX move to unsigned, up to UINT64_MAX. A decimal exponent too large for
  // a double gives infinity. The two NaN rows need `Value` equality to treat NaN as equal to NaN,
  // unlike the comparison of doubles.
  const Case cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", Value("nULL")},
      // Only true and false are booleans by themselves; y, yes, on, n, no, off stay texts (a key
      // named `on` reads as the text "on").
      {"y", Value("y")},
      {"Y", Value("Y")},
      {"yes", Value("yes")},
      {"On", Value("On")},
      {"TRUE", Value(true)},
      {"tRuE", Value(true)},
      {"n", Value("n")},
      {"No", Value("No")},
      {"OFF", Value("OFF")},
      {"False", Value(false)},
      {"yess", Value("yess")},
      {"0", Value(0)},
      {"-0", Value(0)},
      {"+5", Value(5)},
      {"007", Value(7)},
      {"-12", Value(-12)},
      {"0x1F", Value(31)},
      {"-0x10", Value(-16)},
      {"0o17", Value(15)},
      {"0b101", Value(5)},
      {"0x", Value("0x")},
      {"0o8", Value("0o8")},
      {"0b2", Value("0b2")},
      {"0X1F", Value("0X1F")},
      {"1_000", Value("1_000")},
      {"+", Value("+")},
      {"-", Value("-")},
      {"9223372036854775807", Value(INT64_MAX)},
      {"9223372036854775808", Value(std::uint64_t{9223372036854775808ULL})},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"-9223372036854775808", Value(INT64_MIN)},
      // Decimal integers beyond 64 bits read as floats, prefixed ones as strings.
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"0x10000000000000000", Value("0x10000000000000000")},
      {"1.0", Value(1.0)},
      {"1.", Value(1.0)},
      {".5", Value(0.5)},
      {"-2.5E-3", Value(-0.0025)},
      {"1e5", Value(1e5)},
      {"+1.5e+2", Value(150.0)},
      {"1e", Value("1e")},
      {".", Value(".")},
      {"1.2.3", Value("1.2.3")},
      {"1e999", Value(inf)},
      {"-1e999", Value(-inf)},
      {".inf", Value(inf)},
      {"-.Inf", Value(-inf)},
      {"+.INF", Value(inf)},
      {".iNf", Value(".iNf")},
      {".nan", Value(std::nan(""))},
      {".NaN", Value(std::nan(""))},
      {"-.nan", Value("-.nan")},
      {"inf", Value("inf")},
      {"nan", Value("nan")},
      {"0x1p3", Value("0x1p3")},
      {"<<", Value("<<")},
      {"hello world", Value("hello world")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_plain(c.text), c.expected) << "text: '" << c.text << "'";
  }
  // Too small for a double, the number becomes zero but keeps its minus sign. It is checked apart
  // from the table because -0.0 and 0.0 compare equal as doubles.
  EXPECT_TRUE(std::signbit(*resolve_plain("-1e-999").if_float()));
}

// Quoting and block styles make text; only plain scalars are typed.
TEST(YamlScalar, StyleDecidesTyping) {
  // The block scalars use `|-` and `>-` to drop the final line break. That leaves exactly `true`
  // and `12`, texts that would be typed if they were plain.
  auto v = parse(
      "plain_null: null\nquoted_null: \"null\"\nplain_yes: yes\nsingle_yes: 'yes'\n"
      "plain_num: 1.0\nquoted_num: \"1.0\"\nliteral: |-\n  true\nfolded: >-\n  12\n"
      "empty:\nquoted_empty: ''\n");
  ASSERT_TRUE(v) << v.error().text();
  const auto& m = *v->if_mapping();
  EXPECT_EQ(*m.find("plain_null"), Value());
  EXPECT_EQ(*m.find("quoted_null"), Value("null"));
  EXPECT_EQ(*m.find("plain_yes"), Value("yes"));
  EXPECT_EQ(*m.find("single_yes"), Value("yes"));
  EXPECT_EQ(*m.find("plain_num"), Value(1.0));
  EXPECT_EQ(*m.find("quoted_num"), Value("1.0"));
  EXPECT_EQ(*m.find("literal"), Value("true"));
  EXPECT_EQ(*m.find("folded"), Value("12"));
  // Nothing after the colon is null, whereas the quoted empty text below is a string.
  EXPECT_EQ(*m.find("empty"), Value());
  EXPECT_EQ(*m.find("quoted_empty"), Value(""));
}

// A core tag types a plain or block scalar; a quoted one stays the text it is under any tag.
TEST(YamlScalar, CoreTagsAndTheirFailures) {
  struct Case {
    const char* doc;
    Value expected;  // when error is empty
    const char* error;
  };
  // A tag may accept more than plain typing does: `yes` is true under `!!bool` though it is text
  // without the tag, and `3` becomes 3.0 under `!!float`. It may also accept less: an empty plain
  // scalar is null by itself but is refused under `!!null`. The quoted `'yes'` and "0x10" pass
  // through as texts without being checked against the tag.
  const Case cases[] = {
      {"!!str 5", Value("5"), ""},
      {"!!str ~", Value("~"), ""},
      {"!!null ~", Value(), ""},
      {"!!null NULL", Value(), ""},
      {"!!null ''", Value(""), ""},
      {"!!null", Value(), "invalid value: string \"\", expected null"},
      {"!!null nil", Value(), "invalid value: string \"nil\", expected null"},
      {"!!bool 'yes'", Value("yes"), ""},
      {"!!bool yes", Value(true), ""},
      {"!!bool |-\n  off\n", Value(false), ""},
      {"!!bool maybe", Value(), "invalid value: string \"maybe\", expected a boolean"},
      {"!!int \"0x10\"", Value("0x10"), ""},
      {"!!int 0x10", Value(16), ""},
      {"!!int 1.5", Value(), "invalid value: string \"1.5\", expected an integer"},
      {"!!float 3", Value(3.0), ""},
      {"!!float '-.inf'", Value("-.inf"), ""},
      {"!!float -.inf", Value(-std::numeric_limits<double>::infinity()), ""},
      {"!!float x", Value(), "invalid value: string \"x\", expected a float"},
      {"!!int \"a\\tb\"", Value("a\tb"), ""},
      {"!!int |-\n  7\n", Value(7), ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.doc);
    // An empty `error` marks a row that must parse; `expected` is ignored in the other rows.
    if (*c.error) {
      ASSERT_FALSE(v) << c.doc;
      EXPECT_EQ(v.error().text(), c.error) << c.doc;
    } else {
      ASSERT_TRUE(v) << c.doc << ": " << v.error().text();
      EXPECT_EQ(*v, c.expected) << c.doc;
    }
  }
}

TEST(YamlScalar, OtherTagsAreKept) {
  using corvane::yaml::Tagged;
  auto v = parse("a: !foo 5\nb: !foo 'x'\nc: !!binary aGk=\nd: !bar [1]\ne: ! yes\nf: !!map {}\n");
  ASSERT_TRUE(v) << v.error().text();
  const auto& m = *v->if_mapping();
  // The value inside an unknown tag is typed as usual, so plain `5` is an integer here and the
  // quoted `'x'` a string.
  EXPECT_EQ(*m.find("a"), Value(Tagged("!foo", Value(5))));
  EXPECT_EQ(*m.find("b"), Value(Tagged("!foo", Value("x"))));
  // The short `!!` form is stored under its full tag name, and the content stays the encoded text,
  // not decoded bytes.
  EXPECT_EQ(*m.find("c"), Value(Tagged("tag:yaml.org,2002:binary", Value("aGk="))));
  EXPECT_EQ(*m.find("d"), Value(Tagged("!bar", Value(corvane::yaml::Sequence{Value(1)}))));
  // A lone `!` is kept as a tag of its own.
  EXPECT_EQ(*m.find("e"), Value(Tagged("!", Value("yes"))));
  // The core collection tag leaves no trace: the result is a bare mapping with no Tagged around
  // it.
  EXPECT_EQ(*m.find("f"), Value(corvane::yaml::Mapping()));
  EXPECT_EQ(m.find("d")->untagged(), Value(corvane::yaml::Sequence{Value(1)}));
}

}  // namespace
