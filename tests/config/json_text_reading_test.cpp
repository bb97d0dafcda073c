/*
 * Reads a small record and a two-word enum from JSON text and compares the outcome, position
 * included, with a fixed string. Both tables go through from_json_text, which gives "ok" or the
 * failure's message. Editing a document therefore means counting its columns again.
 */
#include <gtest/gtest.h>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/read_sources.hpp"

namespace corvane::config {
namespace {

// The order counts twice: it is the order of names in the unknown-field message and of values in
// the sequence form, where even the optional fields need an element.
#define SPAN_FIELDS(F)                    \
  F(std::string, per, )                   \
  F(std::uint32_t, requests, )            \
  F(std::optional<std::string>, window, ) \
  F(std::optional<std::uint8_t>, burst, )
struct Span {
  CORVANE_RECORD_FIELDS(SPAN_FIELDS)
};
CORVANE_RECORD_INFO(Span, SPAN_FIELDS)

enum class Kind { Counter, Gauge };

}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses its template.
template <>
inline const WordEnum word_enum<Kind>{"Kind", {"counter", "gauge"}};

namespace {

TEST(JsonTextReading, RecordMessagesCarryPositions) {
  struct Case { const char* json; const char* expected; };
  // Columns start at 1. In {"per":"m"} the missing field is noticed at the closing brace, column
  // 11; a duplicate key is reported at its closing quote, column 16.
  const Case cases[] = {
      {R"({"per":"m","requests":5})", "ok"},
      {R"({"per":"m"})", "missing field `requests` at line 1 column 11"},
      {R"({"per":"m","requests":5,"x":1})",
       "unknown field `x`, expected one of `per`, `requests`, `window`, `burst` at line 1 column 27"},
      {R"({"per":"m","per":"n"})", "duplicate field `per` at line 1 column 16"},
      {R"({"per":"m","requests":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 25"},
      {R"({"per":null,"requests":5})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"per":["m"],"requests":5})", "invalid type: sequence, expected a string at line 1 column 7"},
      {R"({"per":"m","requests":300,"burst":300})", "invalid value: integer `300`, expected u8 at line 1 column 37"},
      {R"(["m",5,null,null])", "ok"},
      {R"(["m",5,null])", "invalid length 3, expected struct Span with 4 elements at line 1 column 12"},
      {R"(["m",5,null,null,1])", "trailing characters at line 1 column 18"},
      {R"(["m",5,null,null,])", "trailing comma at line 1 column 18"},
      {R"({"per":"m","requests":5,})", "trailing comma at line 1 column 25"},
      {"{\"per\":\"m\",\n \"requests\":5} x", "trailing characters at line 2 column 16"},
      {R"(5)", "invalid type: integer `5`, expected struct Span at line 1 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_text<Span>(c.json), c.expected) << c.json;
}

TEST(JsonTextReading, Words) {
  struct Case { const char* json; const char* expected; };
  // A word is a string or an object with that one key and null. A second entry is refused right
  // after the first null, at column 13.
  const Case cases[] = {
      {R"("gauge")", "ok"},
      {R"({"gauge":null})", "ok"},
      {R"("Gauge")", "unknown variant `Gauge`, expected `counter` or `gauge` at line 1 column 7"},
      {R"({"gauge":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"gauge":null,"counter":null})", "expected value at line 1 column 13"},
      {R"(5)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_text<Kind>(c.json), c.expected) << c.json;
}

}  // namespace
}  // namespace corvane::config
