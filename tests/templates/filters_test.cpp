#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "templates/template_value.hpp"

namespace {

using namespace corvane::templates;

// Runs one step over a value; "!" + message on failure.
std::string run(std::string_view step, const TemplateValue& value) {
  auto filter = parse_filter(step);
  if (!filter) return "!" + filter.error();
  auto out = apply_filter(*filter, value);
  if (!out) return "!" + out.error().front();
  if (std::holds_alternative<std::monostate>(*out)) return "<null>";
  return value_text(*out);
}

const TemplateValue null{};
TemplateValue text(const char* s) { return std::string(s); }

TEST(Filters, DefaultAndConversions) {
  EXPECT_EQ(run("default('')", null), "");
  EXPECT_EQ(run("default(null)", text("")), "<null>");
  EXPECT_EQ(run("default()", null), "<null>");
  EXPECT_EQ(run("default(0)", null), "0");
  EXPECT_EQ(run("default('null')", null), "null");
  EXPECT_EQ(run("default('x')", text("v")), "v");
  EXPECT_EQ(run("to_string", 2.0), "2");
  EXPECT_EQ(run("to_number", true), "1");
  EXPECT_EQ(run("to_number", text(" 5")), "!Cannot convert ' 5' to number");
  EXPECT_EQ(run("to_number", text("0x10")), "!Cannot convert '0x10' to number");
  EXPECT_EQ(run("to_number", text("2.5e1")), "25");
  EXPECT_EQ(run("to_number", null), "!Cannot convert null to number");
  EXPECT_EQ(run("upper", null), "NULL");
  EXPECT_EQ(run("upper", text("stra\u00dfe")), "STRASSE");
  EXPECT_EQ(run("lower", text("\u039f\u0394\u039f\u03a3")), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(run("Upper", text("x")), "!Unknown filter: Upper");
}

TEST(Filters, Length) {
  EXPECT_EQ(run("length", text("[1,2,3]")), "3");
  EXPECT_EQ(run("length", text("{\"a\":1}")), "1");
  EXPECT_EQ(run("length", text("h\u00e9llo")), "5");
  EXPECT_EQ(run("length", text("\"ab\"")), "4");
  EXPECT_EQ(run("length", null), "0");
  EXPECT_EQ(run("length", 5.0), "!length: a number has no length (did you mean the value itself?)");
  EXPECT_EQ(run("length", false), "!length: a boolean has no length");
}

TEST(Filters, QuotingAndJson) {
  EXPECT_EQ(run("single_quote", text("it's")), "'it\\'s'");
  EXPECT_EQ(run("double_quote", text("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(run("json_escape", text("a\"b")), "a\\\"b");
  EXPECT_EQ(run("tojson", text("[1, 2]")), "[1,2]");
  EXPECT_EQ(run("json_stringify", text("hello")), "\"hello\"");
  EXPECT_EQ(run("raw", text("x a|y| z")), "x a\uE001y| z");
  EXPECT_EQ(run("wrap(\"*\")", text("x")), "*x*");
  EXPECT_EQ(run("prefix('a, b')", text("x")), "a, bx");
  EXPECT_EQ(run("suffix(!)", text("x")), "x!");
  EXPECT_EQ(run("some", 0.0), "true");
  EXPECT_EQ(run("some", text("")), "false");
  EXPECT_EQ(run("some", false), "true");
  EXPECT_EQ(run("some", null), "false");
  EXPECT_EQ(run("array_values", text("[[1,2]]")), "1,2");
}

TEST(Filters, ArraysAndObjects) {
  struct Case { const char* step; const char* in; const char* out; };
  const Case cases[] = {
      {"first", "[]", "<null>"},
      {"first", "[5]", "5"},
      {"first", "[\"x\"]", "x"},
      {"last", "[1,{\"a\":2}]", "{\"a\":2}"},
      {"first", "abc", "!first: expects an array, got 'abc'"},
      {"reverse", "[1,2,3]", "[3,2,1]"},
      {"unique", "[1,1,2,true,true,null,\"1\"]", "[1,2,true,null,\"1\"]"},
      {"compact", "[null,\"\",0,false,[]]", "[0,false,[]]"},
      {"compact", "{\"a\":null,\"b\":\"\",\"c\":1}", "{\"c\":1}"},
      {"compact", "[[null]]", "[[null]]"},
      {"compact", "5", "!compact: expects an array or an object, got '5'"},
      {"join(-)", "[\"a\",1,true]", "a-1-true"},
      {"join(-)", "[a, b,c]", "a-b-c"},
      {"join(-)", "{\"a\":1}", "{\"a\":1}"},
      {"access(a)", "{\"a\":\"x\"}", "\"x\""},
      {"access(a)", "{\"a\":1}", "1"},
      {"access(a)", "{\"a\":null}", "null"},
      {"access(a)", "{\"b\":1}", "<null>"},
      {"access(a)", "[1]", "<null>"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.step, text(c.in)), c.out) << c.step << " " << c.in;
  const std::string fifty(50, 'x');
  EXPECT_EQ(run("reverse", TemplateValue{fifty}),
            "!reverse: expects an array, got '" + std::string(40, 'x') + "\u2026'");
}

TEST(Filters, ArgumentReaders) {
  EXPECT_EQ(split_arguments(" a,,'b, c' , \"d\" "),
            (std::vector<std::string>{"a", "", "b, c", "d"}));
  EXPECT_TRUE(split_arguments("  ").empty());
  EXPECT_EQ(unquote_argument(" 'x' "), "x");
  EXPECT_EQ(unquote_argument("'x\""), "'x\"");
}

TEST(Filters, ValueText) {
  EXPECT_EQ(value_text(3.0), "3");
  EXPECT_EQ(value_text(2.5), "2.5");
  EXPECT_EQ(value_text(1e21), "1000000000000000000000");
  EXPECT_EQ(value_text(std::nan("")), "NaN");
  EXPECT_EQ(value_text(true), "true");
  EXPECT_EQ(value_text(null), "null");
}

}  // namespace
