/*
 * Runs the conversions between JSON and YAML, CSV or XML on a document and compares the whole
 * document afterwards. They share one signature, so the tables can hold each as a function pointer
 * together with its settings. Settings made from a bare location convert the value in place, while
 * a CustomTransform puts the result under its own key and keeps the input. Where to look is
 * decided by a resolver passed to the call: the tables use the simple one, and the last test
 * supplies its own.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "config/types/transform_config.hpp"
#include "core/base64.hpp"
#include "core/json_write.hpp"
#include "transform_formats/csv.hpp"
#include "transform_formats/kinds.hpp"

namespace {

namespace tf = corvane::transform_formats;
namespace json = boost::json;
using corvane::config::CustomTransform;
using corvane::config::TransformConfig;

using Kind = tf::KindResult (*)(const TransformConfig&, json::value&, const tf::LocationResolver&);

std::string text(const json::value& v) { return corvane::json::to_text(v); }

// The returned CustomTransform converts implicitly to TransformConfig; unlike
// TransformConfig{"y"}, it carries a key for the result.
TransformConfig custom(std::string path, std::string key) {
  CustomTransform c;
  c.json_path = std::move(path);
  c.key = std::move(key);
  return c;
}

TEST(FormatConversions, ConvertInPlaceOrBesideTheInput) {
  // Base64 text is also a valid plain YAML word, so the case that uses this gets an object only if
  // the text is decoded before it is parsed.
  const std::string b64_yaml = corvane::base64::encode("k: v\n");
  struct Case {
    std::string name;
    Kind kind;
    TransformConfig settings;
    std::string data;
    std::string result;
  };
  // CSV cells take a type only when they read cleanly: true becomes a boolean but TRUE stays text,
  // 007 becomes 7, and "[1," stays text because it is not complete JSON. XML values stay strings
  // here, so the attribute is "1". Infinity has no JSON number and becomes null. When writing CSV
  // the first row sets the columns: the second row's "c" is dropped, and its missing "a" and null
  // "b" both become empty cells.
  const Case cases[] = {
      {"yaml", tf::apply_yaml_to_json, TransformConfig{"y"}, R"({"y":"a: 1\nb: [x, true]\n"})",
       R"({"y":{"a":1,"b":["x",true]}})"},
      {"yaml in base64", tf::apply_yaml_to_json, TransformConfig{"y"},
       R"({"y":")" + b64_yaml + R"("})", R"({"y":{"k":"v"}})"},
      {"yaml plain word", tf::apply_yaml_to_json, TransformConfig{"y"}, R"({"y":"hello"})",
       R"({"y":"hello"})"},
      {"yaml tags and floats", tf::apply_yaml_to_json, TransformConfig{"y"},
       R"({"y":"a: !point {x: 1}\nb: .inf\n"})", R"({"y":{"a":{"!point":{"x":1}},"b":null}})"},
      {"yaml beside", tf::apply_yaml_to_json, custom("$.in.y", "out"),
       R"({"in":{"y":"a: 1"}})", R"({"in":{"y":"a: 1","out":{"a":1}}})"},
      {"yaml no match, bare", tf::apply_yaml_to_json, TransformConfig{"zz"}, R"({"y":"a"})",
       R"({"y":"a"})"},
      {"yaml non-string skipped", tf::apply_yaml_to_json, TransformConfig{"y"}, R"({"y":5})",
       R"({"y":5})"},
      {"json to yaml", tf::apply_json_to_yaml, TransformConfig{"v"}, R"({"v":{"a":1}})",
       R"({"v":"a: 1\n"})"},
      {"json to yaml, top level key", tf::apply_json_to_yaml, custom("v", "yaml"),
       R"({"v":[1]})", R"({"v":[1],"yaml":"- 1\n"})"},
      {"csv", tf::apply_parse_csv, TransformConfig{"c"},
       R"({"c":"id,name,t,T,arr,bad,z,e\n1,ann,true,TRUE,\"[1,2]\",\"[1,\",007,\n2,\"b,c\",false,x,{},[,1,\n"})",
       R"({"c":[{"id":1,"name":"ann","t":true,"T":"TRUE","arr":[1,2],"bad":"[1,","z":7,"e":""},)"
       R"({"id":2,"name":"b,c","t":false,"T":"x","arr":{},"bad":"[","z":1,"e":""}]})"},
      {"csv blank lines and CR endings", tf::apply_parse_csv, TransformConfig{"c"},
       R"({"c":"a,b\r\n\r\n1,2\r3,4"})", R"({"c":[{"a":1,"b":2},{"a":3,"b":4}]})"},
      {"csv after a byte-order mark", tf::apply_parse_csv, TransformConfig{"c"},
       "{\"c\":\"\xEF\xBB\xBFsku,qty\\npen,3\"}", R"({"c":[{"sku":"pen","qty":3}]})"},
      {"csv header only", tf::apply_parse_csv, TransformConfig{"c"}, R"({"c":"a,b\n"})",
       R"({"c":[]})"},
      {"csv root not an object", tf::apply_parse_csv, custom("", "rows"), R"("a\n1\n")",
       R"("a\n1\n")"},
      {"xml", tf::apply_parse_xml, TransformConfig{"x"}, R"({"x":"<a b=\"1\">t</a>"})",
       R"({"x":{"a":{"@b":"1","#text":"t"}}})"},
      {"to csv", tf::apply_to_csv, TransformConfig{"rows"},
       R"({"rows":[{"a":1,"b":"x,y"},{"b":null,"c":3}]})", R"({"rows":"a,b\n1,\"x,y\"\n,\n"})"},
      {"to csv empty", tf::apply_to_csv, TransformConfig{"rows"}, R"({"rows":[]})",
       R"({"rows":""})"},
      // One column of empty texts: each record is quoted, or it would read as a blank line.
      {"to csv one empty column", tf::apply_to_csv, TransformConfig{"rows"},
       R"({"rows":[{"name":""},{"name":null},{"name":"x"}]})", R"({"rows":"name\n\"\"\n\"\"\nx\n"})"},
      {"to csv one column without a name", tf::apply_to_csv, TransformConfig{"rows"},
       R"({"rows":[{"":12}]})", R"({"rows":"\"\"\n12\n"})"},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(c.data);
    // The conversion changes data itself; r reports just success or the error text.
    auto r = c.kind(c.settings, data, tf::resolve_simple_locations);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(text(data), text(json::parse(c.result))) << c.name;
  }
}

TEST(FormatConversions, Failures) {
  struct Case {
    Kind kind;
    TransformConfig settings;
    std::string data;
    std::string prefix;
  };
  // A location that is not found is an error for YAML only when a separate key is set; the bare
  // form in the table above succeeds and changes nothing. Rows are checked past the first one, so
  // [{"a":1},2] is refused too. In the nesting case 128 openers are accepted and the next is
  // refused, which is why the message names column 129 although about 160,000 follow the same
  // pattern.
  const Case cases[] = {
      {tf::apply_yaml_to_json, custom("zz", "k"), R"({})", "No valid location found to encode"},
      {tf::apply_yaml_to_json, TransformConfig{"y"}, R"({"y":"a: [1"})", "YAML parse error: "},
      {tf::apply_json_to_yaml, TransformConfig{"zz"}, R"({})",
       "Cannot find path 'zz' in JSON structure"},
      {tf::apply_parse_csv, TransformConfig{"zz"}, R"({})", "parse_csv: no value found at 'zz'"},
      {tf::apply_parse_csv, TransformConfig{"c"}, R"({"c":"a,b\n1\n"})", "parse_csv: CSV error: "},
      {tf::apply_parse_xml, TransformConfig{"zz"}, R"({})", "parse_xml: no value found at 'zz'"},
      {tf::apply_to_csv, TransformConfig{"zz"}, R"({})", "to_csv: no value found at 'zz'"},
      {tf::apply_to_csv, TransformConfig{"r"}, R"({"r":{}})",
       "to_csv: expected an array of row objects"},
      {tf::apply_to_csv, TransformConfig{"r"}, R"({"r":[1]})",
       "to_csv: expected an array of row OBJECTS"},
      {tf::apply_to_csv, TransformConfig{"r"}, R"({"r":[{"a":1},2]})",
       "to_csv: expected an array of row OBJECTS"},
      {tf::apply_parse_xml, TransformConfig{"$..x"}, R"({})", "Error parsing JSON path: "},
      // A request body of nested openers stops at the nesting limit, before the parser's
      // look-ahead over them grows.
      {tf::apply_yaml_to_json, TransformConfig{"y"},
       R"({"y":")" + std::string(156 * 1024, '[') + R"("})",
       "YAML parse error: recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    json::value data = json::parse(c.data);
    auto r = c.kind(c.settings, data, tf::resolve_simple_locations);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << r.error();
  }
}

TEST(FormatConversions, StopAtTheFirstFailingLocationKeepingEarlierResults) {
  // A resolver standing in for a JSONPath query that matches three strings.
  tf::LocationResolver three = [](std::string_view, const json::value&) {
    return std::expected<std::vector<std::string>, std::string>(
        std::vector<std::string>{"/0", "/1", "/2"});
  };
  json::value data = json::parse(R"(["<a>1</a>","<b>","<c>3</c>"])");
  // The path given here has no effect, because the resolver ignores its arguments and returns its
  // three pointers.
  auto r = tf::apply_parse_xml(TransformConfig{"$[*]"}, data, three);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().substr(0, 11), "parse_xml: ");
  // Nothing is rolled back: the first element stays converted, the unclosed second one keeps its
  // text, and the third is not reached although it would parse.
  EXPECT_EQ(text(data), R"([{"a":"1"},"<b>","<c>3</c>"])");
}

}  // namespace
