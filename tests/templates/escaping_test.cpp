/*
 * Table-driven checks of the path from a marker's reference to its rendered text. A reference is
 * first split into an inner part and an escaping mode, the mode then rewrites a text, and a JSON
 * value is turned into text before a mode can apply. The last test runs conversion and mode
 * together. The tests share no state, so the tables can grow independently.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "templates/escaping.hpp"

namespace {

using namespace corvane::templates;

TEST(SplitEscapingMode, Forms) {
  struct Case { const char* reference; const char* inner; const char* mode; };
  // A wrapper counts only when both of its ends are there; otherwise the whole reference comes
  // back with an empty mode. A lone ' cannot serve as opening and closing quote at once. One layer
  // is removed, up to the last parenthesis: json_esc(a)b) yields a)b.
  const Case cases[] = {
      {"'name'", "name", "'"},
      {"\"name\"", "name", "\""},
      {"`name`", "name", "`"},
      {"'name", "'name", ""},
      {"\"name'", "\"name'", ""},
      {"'", "'", ""},
      {"single_quote()", "", "single_quote"},
      {"single_quote(x", "single_quote(x", ""},
      {"SINGLE_QUOTE(x)", "SINGLE_QUOTE(x)", ""},
      {"double_quote(a::b)", "a::b", "double_quote"},
      {"json_esc(x)", "x", "json_esc"},
      {"json_esc('a')", "'a'", "json_esc"},
      {"json_esc(a)b)", "a)b", "json_esc"},
      {"json_stringify(x)", "x", "json_stringify"},
      {"body::x", "body::x", ""},
  };
  for (const auto& c : cases) {
    const auto split = split_escaping_mode(c.reference);
    EXPECT_EQ(split.inner, c.inner) << c.reference;
    EXPECT_EQ(split.mode, c.mode) << c.reference;
  }
}

TEST(ApplyEscapingMode, Modes) {
  struct Case { const char* mode; std::string text; std::string out; };
  // json_stringify re-serialises text that parses as JSON, so [1, 2] loses its space, and encodes
  // other text as a JSON string. A mode that is no known name, such as *, is put on both sides.
  const Case cases[] = {
      {"", "a\"b", "a\"b"},
      {"json_esc", "say \"hi\"\n\\\t\r", "say \\\"hi\\\"\\n\\\\\\t\\r"},
      {"single_quote", "it's\n\t\\", "'it's\\n\\t\\'"},
      {"double_quote", "a\"\x01\xc3\xa9", "\"a\\\"\\u0001\xc3\xa9\""},
      {"json_stringify", "[1, 2]", "[1,2]"},
      {"json_stringify", "hello", "\"hello\""},
      {"json_stringify", "", "\"\""},
      {"*", "x", "*x*"},
      {"'", "x", "'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_escaping_mode(c.mode, c.text), c.out) << c.mode;
}

TEST(JsonValueAsText, Kinds) {
  struct Case { const char* json; std::optional<std::string> text; };
  // JSON null gives no text at all, which keeps it apart from a string. Strings lose their outer
  // quotes and escapes, while arrays and objects are serialised compactly with their key order
  // kept.
  const Case cases[] = {
      {"null", std::nullopt},
      {"true", "true"},
      {"7", "7"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"7.0", "7.0"},
      {"1e20", "1e20.0"},
      {"2.5", "2.5"},
      {"\"a\\\"b\"", "a\"b"},
      {"[1, \"a\"]", "[1,\"a\"]"},
      {"{\"b\": 1, \"a\": 2}", "{\"b\":1,\"a\":2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_as_text(boost::json::parse(c.json)), c.text) << c.json;
}

TEST(RenderValueWithMode, NullUnderEachMode) {
  // A default-constructed boost::json::value is null. Rendering turns it into the four letters
  // null before quoting, although json_value_as_text returns nullopt for it.
  const boost::json::value null;
  EXPECT_EQ(render_value_with_mode(null, ""), "null");
  EXPECT_EQ(render_value_with_mode(null, "'"), "'null'");
  EXPECT_EQ(render_value_with_mode(null, "single_quote"), "'null'");
  EXPECT_EQ(render_value_with_mode(null, "\""), "\"null\"");
  EXPECT_EQ(render_value_with_mode(null, "json_esc"), "null");
  EXPECT_EQ(render_value_with_mode(null, "json_stringify"), "null");
  EXPECT_EQ(render_value_with_mode(boost::json::value("a\"b"), "double_quote"), "\"a\\\"b\"");
}

}  // namespace
