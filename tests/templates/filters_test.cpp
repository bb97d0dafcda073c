/*
 * Runs single filter steps over template values and compares the resulting text. A step is parsed,
 * applied with a context and flattened to a string, so values, nulls and errors can share the same
 * tables. Arrays and objects are passed in as JSON text, which the filters read themselves.
 * Filters that need outside support are checked with a stub hooked into the context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "templates/engine.hpp"
#include "templates/template_value.hpp"
#include "run_sync.hpp"

namespace {

using namespace corvane::templates;
using corvane::templates::testing::run_sync;

// Runs one step over a value; "!" + message on failure.
std::string run(std::string_view step, const TemplateValue& value) {
  auto filter = parse_filter(step);
  // Parse errors and apply errors get the same prefix, so an expected string starting with ! does
  // not tell which stage refused the step.
  if (!filter) return "!" + filter.error();
  // This context has no extra filters attached, which the epoch check further down relies on.
  const InterpolationContext context;
  auto out = run_sync(apply_filter(*filter, value, context));
  if (!out) return "!" + out.error().front();
  // Null needs its own spelling here because value_text renders it as null, just like the text
  // null. That is how default(null), giving <null>, differs from default('null'), giving null.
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

// Text holding a JSON array or object is measured by its entries, other text by characters and not
// bytes: the é in the third check takes two bytes but counts once. A JSON string is not unwrapped,
// so "ab" counts its quotes and gives 4.
TEST(Filters, Length) {
  EXPECT_EQ(run("length", text("[1,2,3]")), "3");
  EXPECT_EQ(run("length", text("{\"a\":1}")), "1");
  EXPECT_EQ(run("length", text("h\u00e9llo")), "5");
  EXPECT_EQ(run("length", text("\"ab\"")), "4");
  EXPECT_EQ(run("length", null), "0");
  EXPECT_EQ(run("length", 5.0), "!length: a number has no length (did you mean the value itself?)");
  EXPECT_EQ(run("length", false), "!length: a boolean has no length");
}

// raw swaps the bar of a standalone a| for U+E001 and leaves the bar of y| alone. some asks
// whether a value is present, not whether it is truthy: 0 and false pass, null and empty text do
// not. array_values drops just the outer brackets, so [[1,2]] becomes 1,2.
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
  // first hands back a string bare, while access keeps it JSON-encoded with quotes. access also
  // separates a member that is null, giving the text null, from a missing one, giving <null>.
  // unique compares type as well as content, so 1 and "1" both stay. compact works on the top
  // level only and keeps 0, false and []. join also accepts a bracketed list that is not valid
  // JSON, splitting [a, b,c] at its commas and trimming the items.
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
  // Error messages quote at most 40 characters of the input: of these 50, the first 40 appear,
  // followed by an ellipsis.
  const std::string fifty(50, 'x');
  EXPECT_EQ(run("reverse", TemplateValue{fifty}),
            "!reverse: expects an array, got '" + std::string(40, 'x') + "\u2026'");
}

TEST(Filters, ChunkSortMapPath) {
  struct Case { const char* step; const char* in; const char* out; };
  // Ascending sort puts null, and items lacking the sort key, last; descending puts null first.
  // Numbers compare by value, strings as text, so "10" comes before "9". A bad direction is
  // refused even for an empty array. map builds plain text, not JSON: its items are unquoted and
  // joined with a comma and a space. Unlike access, path returns a string without quotes.
  const Case cases[] = {
      {"chunk(2)", "[1,2,3]", "[[1,2],[3]]"},
      {"chunk(+2)", "[]", "[]"},
      {"chunk(0)", "[1]", "!chunk: size must be at least 1"},
      {"chunk(-1)", "[1]", "!chunk: '-1' is not a size"},
      {"chunk()", "[1]", "!chunk: needs a size, e.g. chunk(100)"},
      {"chunk", "[1]", "!Unknown filter: chunk"},
      {"sort", "[10,9,null,2]", "[2,9,10,null]"},
      {"sort()", "[\"10\",\"9\"]", "[\"10\",\"9\"]"},
      {"sort(desc)", "[10,9,null,2]", "[null,10,9,2]"},
      {"sort(DESC)", "[1,3,2]", "[3,2,1]"},
      {"sort(name)", "[{\"name\":\"b\"},3,{\"name\":\"a\"}]",
       "[{\"name\":\"a\"},{\"name\":\"b\"},3]"},
      {"sort(name, DESC)", "[{\"name\":\"a\"},{\"name\":\"b\"}]",
       "[{\"name\":\"b\"},{\"name\":\"a\"}]"},
      {"sort(name, down)", "[]", "!sort: 'down' is not a direction \u2014 use asc or desc"},
      {"map(x$index)", "[7,8]", "[x0, x1]"},
      {"map(id-$item)", "[1,2]", "[id-1, id-2]"},
      {"map($index:$item)", "[\"a\",\"b\"]", "[0:a, 1:b]"},
      {"map(x)", "{\"a\":1}", "{\"a\":1}"},
      {"map(x)", "abc", "<null>"},
      {"map(x)", "[]", "[]"},
      {"path(a.b)", "{\"a\":{\"b\":\"x\"}}", "x"},
      {"path(a)", "{\"a\":null}", "null"},
      {"path(z)", "{\"a\":1}", "<null>"},
      {"path(a)", "nope", "<null>"},
      {"number_format(x)", "1", "!number_format: 'x' is not a decimal count"},
      {"start_of()", "1", "!start_of: needs a unit, e.g. start_of('day')"},
      {"date_part", "1", "!Unknown filter: date_part"},
      {"upper_case", "1", "!Unknown filter: upper_case"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.step, text(c.in)), c.out) << c.step << " " << c.in;
}

TEST(Filters, ExtraFiltersGoToTheContext) {
  // Echoes the filter name and arguments joined by bars, which exposes what the parser hands on:
  // aliases already resolved, quotes removed, and a comma inside quotes not treated as a
  // separator.
  struct Echo : ExtraFilters {
    std::expected<TemplateValue, Messages> apply(const Filter& f,
                                                 const TemplateValue&) const override {
      std::string out = f.name;
      for (const auto& a : f.args) out += "|" + a;
      return TemplateValue{out};
    }
  } echo;
  InterpolationContext context;
  // The context holds the address of the local stub, so echo has to outlive every run_extra call.
  context.filters = &echo;
  auto run_extra = [&](std::string_view step) {
    return value_text(*run_sync(apply_filter(*parse_filter(step), TemplateValue{}, context)));
  };
  EXPECT_EQ(run_extra("url_encode"), "encode_uri_component");
  EXPECT_EQ(run_extra("date_format('%Y, %m', 'Europe/Paris')"), "date_format|%Y, %m|Europe/Paris");
  EXPECT_EQ(run_extra("hash"), "hash");
  EXPECT_EQ(run_extra("hash()"), "hash");
  EXPECT_EQ(run_extra("is_weekend()"), "is_weekend");
  EXPECT_EQ(run_extra("start_of(day, UTC)"), "start_of|day|UTC");
  // run builds its own context without the stub, so epoch is a known name that nothing can carry
  // out. That gives a different error from an unknown filter.
  EXPECT_EQ(run("epoch", text("x")), "!epoch: not available");
}

TEST(Filters, ArgumentReaders) {
  // An empty place between commas stays as an empty argument, so later positions do not shift,
  // whereas blank input gives no arguments at all.
  EXPECT_EQ(split_arguments(" a,,'b, c' , \"d\" "),
            (std::vector<std::string>{"a", "", "b, c", "d"}));
  EXPECT_TRUE(split_arguments("  ").empty());
  EXPECT_EQ(unquote_argument(" 'x' "), "x");
  // Quotes are removed only as a matching pair; mixed ones stay part of the argument.
  EXPECT_EQ(unquote_argument("'x\""), "'x\"");
}

TEST(Filters, ValueText) {
  EXPECT_EQ(value_text(3.0), "3");
  EXPECT_EQ(value_text(2.5), "2.5");
  // Whole numbers are written out digit by digit, without an exponent or a trailing fraction, even
  // at this size.
  EXPECT_EQ(value_text(1e21), "1000000000000000000000");
  EXPECT_EQ(value_text(std::nan("")), "NaN");
  EXPECT_EQ(value_text(true), "true");
  EXPECT_EQ(value_text(null), "null");
}

}  // namespace
