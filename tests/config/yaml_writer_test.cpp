#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "config/yaml/writer.hpp"

namespace {

using corvane::yaml::Mapping;
using corvane::yaml::Sequence;
using corvane::yaml::Tagged;
using corvane::yaml::to_yaml;
using corvane::yaml::Value;

std::string yaml_of(const Value& v) {
  auto t = to_yaml(v);
  EXPECT_TRUE(t) << t.error().text();
  return t ? *t : "";
}

Value map_of(std::vector<std::pair<Value, Value>> entries) {
  Mapping m;
  for (auto& [k, v] : entries) m.push_back(std::move(k), std::move(v));
  return Value(std::move(m));
}

TEST(YamlWriter, StringQuoting) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two words", "two words"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"http://x/y?q=1", "http://x/y?q=1"},
      {"é ü", "é ü"},
      {"x-y", "x-y"},
      {"1.2.3", "1.2.3"},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"Y", "\"Y\""},
      {"1.0", "\"1.0\""},
      {"12", "\"12\""},
      {"0x1F", "\"0x1F\""},
      {"-3", "\"-3\""},
      {"1e3", "\"1e3\""},
      {".inf", "\".inf\""},
      {".NaN", "\".NaN\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"", "\"\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {" ", "\" \""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"x:", "\"x:\""},
      {"#x", "\"#x\""},
      {"-x", "\"-x\""},
      {"- x", "\"- x\""},
      {"-", "\"-\""},
      {"---", "\"---\""},
      {"...", "\"...\""},
      {"...x", "\"...x\""},
      {"[x", "\"[x\""},
      {"]x", "\"]x\""},
      {"{x", "\"{x\""},
      {"}x", "\"}x\""},
      {",x", "\",x\""},
      {"*x", "\"*x\""},
      {"&x", "\"&x\""},
      {"!x", "\"!x\""},
      {"|x", "\"|x\""},
      {">x", "\">x\""},
      {"'x", "\"'x\""},
      {"\"x", "\"\\\"x\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"`x", "\"`x\""},
      {"?x", "\"?x\""},
      {":x", "\":x\""},
      {"<<", "\"<<\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\a", "\"bell\\a\""},
      {"\x7f", "\"\\x7F\""},
      {"\xC2\x85", "\"\\N\""},
      {"\xE2\x80\xA8", "\"\\L\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"line1\nline2", "|-\n  line1\n  line2"},
      {"ends\n", "|\n  ends"},
      {" indented\nnext", "|2-\n   indented\n  next"},
      {"space \nbreak", "\"space \\nbreak\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml_of(map_of({{Value("k"), Value(c.text)}})), "k: " + std::string(c.written) + "\n")
        << c.text;
  }
}

TEST(YamlWriter, ScalarsAndLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value v = map_of({
      {Value("null"), Value()},
      {Value("bools"), Value(Sequence{Value(true), Value(false)})},
      {Value("ints"), Value(Sequence{Value(INT64_MIN), Value(UINT64_MAX), Value(0)})},
      {Value("floats"), Value(Sequence{Value(1.0), Value(-0.0), Value(2.5e-7), Value(1e16),
                                       Value(inf), Value(-inf), Value(std::nan(""))})},
      {Value("empty"), map_of({{Value("m"), Value(Mapping())}, {Value("s"), Value(Sequence())}})},
      {Value("nested"),
       Value(Sequence{map_of({{Value("a"), Value(1)}, {Value("b"), Value(Sequence{Value("x")})}}),
                      Value(Sequence{Value(1), Value(Sequence{Value(2)})})})},
      {Value(5), Value("int key")},
      {Value(Sequence{Value("k")}), Value("sequence key")},
      {Value("tags"), Value(Sequence{Value(Tagged("!foo", Value(5))),
                                     Value(Tagged("tag:yaml.org,2002:binary", Value("aGk="))),
                                     Value(Tagged("!t", map_of({{Value("k"), Value("v")}})))})},
  });
  EXPECT_EQ(yaml_of(v),
            "\"null\": null\n"
            "bools:\n- true\n- false\n"
            "ints:\n- -9223372036854775808\n- 18446744073709551615\n- 0\n"
            "floats:\n- 1.0\n- -0.0\n- 2.5e-7\n- 1e16\n- .inf\n- -.inf\n- .nan\n"
            "empty:\n  m: {}\n  s: []\n"
            "nested:\n- a: 1\n  b:\n  - x\n- - 1\n  - - 2\n"
            "5: int key\n"
            "? - k\n: sequence key\n"
            "tags:\n- !foo 5\n- !!binary aGk=\n- !t\n  k: v\n");
}

TEST(YamlWriter, NoLineWrapping) {
  std::string words;
  for (int i = 0; i < 200; ++i) words += "word ";
  words += "end";
  EXPECT_EQ(yaml_of(map_of({{Value("k"), Value(words)}})), "k: " + words + "\n");
}

TEST(YamlWriter, RoundTrip) {
  const std::vector<std::string> strings = {
      "plain",
      "yes",
      "No",
      "ON",
      "y",
      "n",
      "~",
      "null",
      "Null",
      "",
      " ",
      "  ",
      "\t",
      "1.0",
      "12",
      "-1",
      "+1",
      "0o17",
      "0x",
      "1e3",
      "1_000",
      ".inf",
      "-.INF",
      ".NaN",
      "...",
      "---",
      "- item",
      "# no comment",
      "&anchor",
      "*alias",
      "!tag",
      "%YAML",
      "@",
      "`",
      "{}",
      "[]",
      ",",
      "?",
      ":",
      "|",
      ">",
      "<<",
      "'",
      "\"",
      "\\",
      "a'b",
      "a\"b",
      "key: value",
      "a #b",
      "x:",
      " lead",
      "trail ",
      "line1\nline2",
      "ends\n",
      "\n",
      "\n\n",
      "x\n\n",
      "\n x",
      " a\nb",
      "a \nb",
      "a\r\nb",
      "a\rb",
      "tab\tin",
      std::string("nul\0z", 5),
      "\x01\x1f\x7f",
      "\xC2\x85",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\xEF\xBB\xBF"
      "bom",
      "zero\xE2\x80\x8Bwidth",
      "é",
      "💥",
      "multi\nline: with\n  - indicators\n# and comments\n",
      std::string(300, 'x'),
      std::string(200, 'y') + "\nlong key line",
  };
  Sequence values;
  Mapping as_keys;
  for (const auto& s : strings) {
    values.push_back(Value(s));
    as_keys.push_back(Value(s), Value(s));
  }
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Value> shapes = {
      Value(values),
      Value(as_keys),
      Value(Sequence{Value(Mapping()), Value(Sequence()), Value(Sequence{Value(Sequence())})}),
      map_of({{Value(), Value(1)},
              {Value(true), Value(2)},
              {Value(1.5), Value(3)},
              {Value(-7), Value(4)},
              {Value(inf), Value(5)},
              {Value(std::nan("")), Value(6)},
              {Value(Sequence{Value(1), Value("a")}), Value(7)},
              {map_of({{Value("k"), Value(Sequence{})}}), Value(8)}}),
      Value(Sequence{Value(Tagged("!foo", Value("yes"))), Value(Tagged("!", Value("x"))),
                     Value(Tagged("!bar", Value())),
                     Value(Tagged("!baz", Value(Sequence{Value(1)}))),
                     Value(Tagged("tag:yaml.org,2002:set", map_of({{Value("a"), Value()}}))),
                     Value(Tagged("!x y", Value(1)))}),
      Value(Sequence{Value(UINT64_MAX), Value(INT64_MIN), Value(0.1), Value(-0.0), Value(1e300),
                     Value(5e-324)}),
  };
  for (const auto& s : strings) shapes.push_back(Value(s));
  Value deep("bottom");
  for (int i = 0; i < 60; ++i) {
    deep = i % 2 ? Value(Sequence{std::move(deep)}) : map_of({{Value("k"), std::move(deep)}});
  }
  shapes.push_back(deep);

  for (const auto& v : shapes) {
    auto text = to_yaml(v);
    ASSERT_TRUE(text) << text.error().text();
    auto back = corvane::yaml::parse(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error().text();
    EXPECT_EQ(*back, v) << *text;
  }
}

TEST(YamlWriter, JsonValues) {
  const auto json = boost::json::parse(
      R"({"a":[1,-2,18446744073709551615,2.5,1.0,"yes","",null,true,{"":"x"}],"b":{},"c":[],)"
      R"("multi":"l1\nl2","k: v":"0x10"})");
  auto text = to_yaml(json);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(
      *text,
      "a:\n- 1\n- -2\n- 18446744073709551615\n- 2.5\n- 1.0\n- \"yes\"\n- \"\"\n- null\n- true\n"
      "- \"\": x\nb: {}\nc: []\nmulti: |-\n  l1\n  l2\n\"k: v\": \"0x10\"\n");
  auto back = corvane::yaml::parse(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(corvane::yaml::to_json(*back), json);
}

TEST(YamlWriter, Failures) {
  {
    corvane::yaml::Writer w;
    ASSERT_TRUE(w.begin_mapping());
    auto bad = w.string("bad \xff text");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid UTF-8 text in a YAML scalar");
    // The first failure sticks.
    EXPECT_EQ(w.string("fine").error().text(), bad.error().text());
    EXPECT_EQ(w.finish().error().text(), bad.error().text());
  }
  {
    corvane::yaml::Writer w;
    ASSERT_TRUE(w.begin_sequence());
    auto wrong = w.end_mapping();
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().text().empty());
  }
  {
    corvane::yaml::Writer w;
    EXPECT_FALSE(w.finish());  // no node at all
  }
  {
    corvane::yaml::Writer w;
    ASSERT_TRUE(w.integer(1));
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(w.finish().error().text(), "document already finished");
    EXPECT_FALSE(w.integer(2));
  }
}

}  // namespace

// A local tag holding a flow indicator would be cut short when read back; the writer refuses it.
TEST(YamlWriter, RefusesTagsItCannotWriteReadably) {
  using corvane::yaml::Tagged;
  using corvane::yaml::Value;
  auto refused = corvane::yaml::to_yaml(Value(Tagged("!a,b", Value("x"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "YAML tag cannot be written: !a,b");
  auto core = corvane::yaml::to_yaml(Value(Tagged("tag:yaml.org,2002:binary", Value("aGk="))));
  ASSERT_TRUE(core);
  EXPECT_EQ(*core, "!!binary aGk=\n");
}
