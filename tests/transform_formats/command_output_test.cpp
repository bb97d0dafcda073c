/*
 * Feeds short command outputs to parse_command_output and compares the JSON it returns, or the
 * start of its error, with a table of expectations. Small builders each set one group of options
 * on a default CommandParse, so a case shows just the options that matter to it. Success and
 * failure have separate tables because a parse that finds nothing often succeeds with null or an
 * empty list.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/command_parse.hpp"
#include "core/json_write.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;
using corvane::config::CommandParse;
using corvane::config::CommandRegex;
using corvane::config::DataType;

CommandParse of_type(DataType t) {
  CommandParse p;
  p.data_type = t;
  return p;
}

// ws has three states: unset, on and off. Unset and off both yield an empty list when no separator
// is given either.
CommandParse keyed(std::vector<std::string> keys, std::optional<bool> ws,
                   std::optional<std::string> by = std::nullopt) {
  CommandParse p;
  p.keys = std::move(keys);
  p.split_whitespace = ws;
  p.split_by = std::move(by);
  return p;
}

CommandParse by_separator(std::string sep) {
  CommandParse p;
  p.split_by = std::move(sep);
  return p;
}

// Keys pair with the capture groups of the regex by position, so their counts must agree: "(a)(b)"
// with one key is reported as 1 key against 3 captures, since the whole match counts as a capture.
CommandParse with_matches(std::vector<std::string> keys, std::string regex) {
  CommandParse p;
  CommandRegex m;
  m.keys = std::move(keys);
  m.regex = std::move(regex);
  p.matches = std::vector<CommandRegex>{m};
  return p;
}

TEST(CommandOutput, ReadsOutputAsConfigured) {
  CommandParse window = keyed({"n"}, true);
  window.line_start = 1;
  window.line_end = 3;
  struct Case {
    std::string name;
    std::string output;
    CommandParse parse;
    std::string json;
  };
  // A whole JSON document is returned as it is, while JSON found inside other text comes in an
  // array, even a single piece. A row whose field count differs from the keys is dropped, as "a b
  // c" is for two keys. Key-value lines split at the first separator, so "b==2" gives "=2", and a
  // repeated key keeps its last value. A pattern that does not compile gives an empty object per
  // line, not an error.
  const Case cases[] = {
      {"json document", "{\"a\":1}\n", of_type(DataType::Json), R"({"a":1})"},
      {"embedded json", "result: {\"a\":1} done", of_type(DataType::Json), R"([{"a":1}])"},
      {"two embedded", "x [1,2] y {\"b\":[3]} z", of_type(DataType::Json), R"([[1,2],{"b":[3]}])"},
      {"csv", "id,name\n1,ann\n2,\"b,c\"\n", of_type(DataType::Csv),
       R"([{"id":1,"name":"ann"},{"id":2,"name":"b,c"}])"},
      {"xml typed", "<r a=\"1\"><n>007</n><n>0.5</n><t>true</t><s>01x</s><z>012</z></r>",
       of_type(DataType::Xml),
       R"({"r":{"@a":1,"n":[7,0.5],"t":true,"s":"01x","z":12}})"},
      {"xml text with attribute", "<r k=\"v\"> 42 <c/></r>", of_type(DataType::Xml),
       R"({"r":{"@k":"v","#text":42}})"},
      {"xml empty element", "<r><e/></r>", of_type(DataType::Xml), R"({"r":{"e":{}}})"},
      {"whitespace keys", "12   word\na b c\n", keyed({"n", "w"}, true), R"([{"n":12,"w":"word"}])"},
      {"split_by keys", "a;;b\n", keyed({"x", "y", "z"}, std::nullopt, ";"),
       R"([{"x":"a","y":"","z":"b"}])"},
      {"keys without a splitter", "a b\n", keyed({"x", "y"}, std::nullopt), "[]"},
      {"keys with whitespace off", "a b\n", keyed({"x", "y"}, false), "[]"},
      {"key value", "a=1\nb==2\na=3\nnoise\n", by_separator("="), R"({"a":3,"b":"=2"})"},
      {"no pairs", "noise\n", by_separator("="), "null"},
      {"empty output", "", by_separator("="), "null"},
      {"line window", "0\n1\n2\n3\n", window, R"([{"n":1},{"n":2}])"},
      {"crlf lines", "5 x\r\n", keyed({"n", "w"}, true), R"([{"n":5,"w":"x"}])"},
      {"matches", "v=1 v=2\nnone\n", with_matches({"v"}, R"(v=(\d))"), R"([{"v":2},{}])"},
      {"matches count mismatch", "ab\n", with_matches({"k"}, "(a)(b)"),
       R"([{"keys":1,"captures":3,"error":"The number of keys do not match the number of capture groups","line":"ab"}])"},
      {"bad pattern reads nothing", "ab\n", with_matches({"k"}, "(a"), "[{}]"},
      {"nothing configured", "ab\n", CommandParse{}, "null"},
  };
  for (const auto& c : cases) {
    auto v = tf::parse_command_output(c.output, c.parse);
    // The streamed v.error() is evaluated only when the assertion fails, that is, when v does hold
    // an error.
    ASSERT_TRUE(v) << c.name << ": " << v.error();
    // The expected text is parsed and written by the same writer, so its spacing cannot cause a
    // difference.
    EXPECT_EQ(corvane::json::to_text(*v), corvane::json::to_text(json::parse(c.json))) << c.name;
  }
}

TEST(CommandOutput, FailsWithItsMessages) {
  CommandParse no_extract = of_type(DataType::Json);
  no_extract.disable_auto_extract = true;
  CommandParse split = by_separator("=");
  // With the separator alone "a=1" would parse to a pair; adding split_start makes the call fail.
  split.split_start = "[";
  struct Case {
    std::string output;
    CommandParse parse;
    std::string prefix;
  };
  // The last case ends inside a character: 0xE2 opens a three-byte sequence and just one more byte
  // follows, so the error names index 2, where the sequence starts.
  const Case cases[] = {
      {"not json", no_extract, "not json - json_parse: "},
      {"] {\"a\":1}", of_type(DataType::Json), "] {\"a\":1} - json_parse: "},
      {"a,b\n1\n", of_type(DataType::Csv), "a,b\n1\n - csv_parse: "},
      {"\xff", of_type(DataType::Csv), "csv_parse: invalid utf-8 sequence of 1 bytes from index 0"},
      {"<a>", of_type(DataType::Xml), "<a> - xml_parse: "},
      {"x", of_type(DataType::Text), "Unable to parse data type"},
      {"x", of_type(DataType::Ndjson), "Unable to parse data type"},
      {"a=1", split, "Unable to parse"},
      {"ok\xe2\x82", by_separator("="), "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto v = tf::parse_command_output(c.output, c.parse);
    ASSERT_FALSE(v) << c.prefix;
    // Only the start is compared, because the parser's own detail follows it.
    EXPECT_EQ(v.error().substr(0, c.prefix.size()), c.prefix) << v.error();
  }
  // A stray bracket, or a brace inside a string, leaves the depth below zero for the rest.
  for (const char* output : {"] {\"a\":1}", "p {\"s\":\"}\"} {\"ok\":true}"}) {
    // In the second text the brace inside the string takes the depth from 1 to 0 and the real
    // closing brace takes it to -1, so the valid object after it is not extracted.
    auto v = tf::parse_command_output(output, of_type(DataType::Json));
    ASSERT_FALSE(v) << output;
    EXPECT_TRUE(v.error().ends_with(", auto extract failed")) << v.error();
  }
}

}  // namespace
