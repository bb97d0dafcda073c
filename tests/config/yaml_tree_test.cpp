/*
 * Exercises the building of whole value trees from YAML and their conversion to JSON. Texts go
 * through `parse`, or through `read_events` and a cursor when one node is to be taken out of a
 * walk. The tests cover key order and repeated keys, alias copies, merge keys, error paths, and
 * the limits on nesting and repetition. Many results are compared as JSON text, which makes the
 * order of keys part of the check.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/yaml/to_json.hpp"
#include "config/yaml/tree.hpp"
#include "core/json_write.hpp"

namespace {

using corvane::yaml::Limits;
using corvane::yaml::Mapping;
using corvane::yaml::parse;
using corvane::yaml::Sequence;
using corvane::yaml::Value;

// Gives an empty string when the text parses, so a table row with an empty error means "accepted".
std::string parse_error(const std::string& text, Limits limits = {}) {
  auto v = parse(text, limits);
  return v ? std::string() : v.error().text();
}

// On a parse failure it records the error and returns an empty string, which lets the calling test
// go on without touching a missing value.
std::string json_of(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? corvane::json::to_text(corvane::yaml::to_json(*v)) : "";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(YamlTree, BuildsOrderedValues) {
  auto v = parse("z: 1\na: [x, {k: v}]\nm:\n  q: ''\n? [1, 2]\n: seq key\n5: five\n");
  ASSERT_TRUE(v) << v.error().text();
  Mapping inner;
  inner.push_back(Value("k"), Value("v"));
  Mapping m;
  m.push_back(Value("q"), Value(""));
  Mapping expected;
  expected.push_back(Value("z"), Value(1));
  expected.push_back(Value("a"), Value(Sequence{Value("x"), Value(inner)}));
  expected.push_back(Value("m"), Value(m));
  expected.push_back(Value(Sequence{Value(1), Value(2)}), Value("seq key"));
  expected.push_back(Value(5), Value("five"));
  EXPECT_EQ(*v, Value(expected));
  // Lookup respects the key's type: the plain key `5` is an integer, so it is found as Value(5)
  // and not as the text "5".
  EXPECT_EQ(*v->if_mapping()->find(Value(5)), Value("five"));
  EXPECT_EQ(v->if_mapping()->find("5"), nullptr);
}

TEST(YamlTree, AliasesAreCopied) {
  auto v = parse("a: &x {k: [1, 2]}\nb: *x\n");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v->if_mapping()->find("a"), *v->if_mapping()->find("b"));
  // Reading events lets an unknown anchor pass, so it is the building of the tree that refuses it.
  EXPECT_EQ(parse_error("a: *x"), "reference to non existing anchor [x] at line 1 column 4");
}

TEST(YamlTree, RepeatedKeys) {
  struct Case {
    const char* text;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"a: 1\n'a': 2", "duplicate entry with key \"a\""},
      {"x:\n  a: 1\n  a: 2", "x: duplicate entry with key \"a\" at line 2 column 3"},
      {"- {a: 1, b: 2, a: 3}", "[0]: duplicate entry with key \"a\" at line 1 column 3"},
      // Equal values written differently collide too.
      {"1: a\n0x1: b", "duplicate entry with key 1"},
      {"~: a\nnull: b", "duplicate entry with null key"},
      {"True: a\ntrue: b", "duplicate entry with key `true`"},
      // y, on and yes are texts in the tree, but a repeated one is named as the boolean it spells.
      {"on: a\non: b", "duplicate entry with key `true`"},
      {"y: a\ntrue: b", ""},
      {"1.0: a\n1e0: b", "duplicate entry with key 1.0"},
      {"1: a\n'1': b", "duplicate entry with key \"1\""},
      {"[a]: 1\n[a]: 2", "duplicate entry in YAML map"},
      {"{k: v}: 1\n{k: v}: 2", "duplicate entry in YAML map"},
      {"!t a: 1\n!t a: 2", "duplicate entry in YAML map"},
      {"<<: {a: 1}\n<<: {b: 1}", "duplicate entry with key \"<<\""},
      {"1: a\n1.0: b\n'01': c\n[a]: d\n[b]: e\n!t a: f\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(YamlTree, MergeKeys) {
  struct Case {
    const char* text;
    const char* json;
  };
  // Keys written in the mapping beat merged ones wherever `<<` stands, so `b` stays 3 in both of
  // the first rows. In a list of mappings the earlier one wins: `a` comes from `m1` as 1, and `m2`
  // adds only `z`. Quoting makes `<<` an ordinary key, and `!!merge` turns the quoted form back
  // into a merge.
  const Case cases[] = {
      {"b: &b {a: 1, b: 2}\nx:\n  <<: *b\n  b: 3\n  c: 4", R"({"a":1,"b":3,"c":4})"},
      {"b: &b {a: 1, b: 2}\nx: {b: 3, <<: *b}", R"({"b":3,"a":1})"},
      {"m1: &m1 {a: 1}\nm2: &m2 {a: 2, z: 9}\nx: {<<: [*m1, *m2], w: 0}", R"({"a":1,"z":9,"w":0})"},
      {"x: {<<: {q: 1}}", R"({"q":1})"},
      {"x: {<<: []}", R"({})"},
      {"x: {\"<<\": {q: 1}}", R"({"<<":{"q":1}})"},
      {"x: {!!merge '<<': {q: 1}}", R"({"q":1})"},
      // A merged mapping brings its own merges along.
      {"a: &a {p: 1}\nb: &b {<<: *a, q: 2}\nx: {<<: *b, r: 3}", R"({"p":1,"q":2,"r":3})"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(corvane::json::to_text(corvane::yaml::to_json(*v->if_mapping()->find("x"))), c.json)
        << c.text;
  }
}

TEST(YamlTree, MergeKeyFailuresStandAlone) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The merge messages carry neither path nor position. An absent value counts as a scalar, and a
  // tagged one is refused even when its content could be merged. Recursion is found at any depth
  // shown here: the third such row merges `a` from two mappings below it.
  const Case cases[] = {
      {"x:\n  <<: 1", "expected a mapping or list of mappings for merging, but found scalar"},
      {"x:\n  <<:", "expected a mapping or list of mappings for merging, but found scalar"},
      {"x:\n  <<: [{a: 1}, 1]", "expected a mapping for merging, but found scalar"},
      {"x:\n  <<: [[a]]", "expected a mapping for merging, but found sequence"},
      {"x:\n  <<: !t {a: 1}", "unexpected tagged value in merge"},
      {"x:\n  <<: [!t {a: 1}]", "unexpected tagged value in merge"},
      {"x:\n  <<: !t [{a: 1}]", "unexpected tagged value in merge"},
      {"a: &a\n  b: 1\n  <<: *a", "encountered recursive merge alias"},
      {"a: &a\n  <<: [{c: 1}, *a]", "encountered recursive merge alias"},
      {"a: &a\n  b:\n    c:\n      <<: *a", "encountered recursive merge alias"},
      // A recursive alias that is not merged recurses until the nesting limit (which names the
      // anchored node's place).
      {"a: &a\n  b: *a", "recursion limit exceeded at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
  }
}

TEST(YamlTree, MergeKeysOnlyWhenAsked) {
  auto doc = corvane::yaml::read_events("x: {<<: {q: 1}}");
  ASSERT_TRUE(doc);
  corvane::yaml::Cursor c(*doc);
  // With `false` as second argument `<<` stays an ordinary key holding its mapping. The read
  // starts at the root, since the cursor has not been advanced.
  auto v = corvane::yaml::read_value(c, false);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(corvane::json::to_text(corvane::yaml::to_json(*v)), R"({"x":{"<<":{"q":1}}})");
}

// An event-form reader can take one node whole as a value; errors inside it keep the reader's path.
TEST(YamlTree, ReadValueInsideAWalk) {
  auto doc = corvane::yaml::read_events("outer:\n  keep: [1, {a: b}]\n  bad: {x: !!int q}\n");
  ASSERT_TRUE(doc);
  corvane::yaml::Cursor c(*doc);
  ASSERT_TRUE(c.next());  // root mapping
  ASSERT_TRUE(c.next());  // key "outer"
  // The returned guard has to stay alive: as long as it does, `outer` is part of the path in
  // errors raised further down.
  auto outer = c.scoped_key("outer");
  ASSERT_TRUE(c.next());  // mapping under "outer"
  ASSERT_TRUE(c.next());  // key "keep"
  {
    // The inner block ends this scope before the next key is entered; otherwise `keep` would still
    // be in the path when `bad` is read.
    auto scope = c.scoped_key("keep");
    auto keep = corvane::yaml::read_value(c);
    ASSERT_TRUE(keep) << keep.error().text();
    EXPECT_EQ(corvane::json::to_text(corvane::yaml::to_json(*keep)), R"([1,{"a":"b"}])");
  }
  ASSERT_TRUE(c.next());  // key "bad"
  auto scope = c.scoped_key("bad");
  // The two live guards supply `outer.bad`, and the read adds `x` itself. Column 12 is where the
  // tag `!!int` begins, not the `q` after it.
  auto bad = corvane::yaml::read_value(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "outer.bad.x: invalid value: string \"q\", expected an integer at line 3 column 12");
  EXPECT_EQ(bad.error().path_text(), "outer.bad.x");
}

TEST(YamlTree, LimitsWhileBuilding) {
  // 128 levels are allowed and the next one fails at its opening bracket. In the mapping form each
  // level takes the four characters of "{a: ", so the 129th brace is at column 128 * 4 + 1 = 513.
  EXPECT_EQ(parse_error(repeat("[", 128) + repeat("]", 128)), "");
  EXPECT_EQ(parse_error(repeat("[", 129) + repeat("]", 129)),
            "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(repeat("{a: ", 129) + "x" + repeat("}", 129)),
            "recursion limit exceeded at line 1 column 513");
  // Three aliases against a budget of two; the anchored scalar is tiny, so it is the number of
  // repetitions that counts here.
  EXPECT_EQ(parse_error("a: &a x\nb: [*a, *a, *a]", Limits{.alias_budget = 2}),
            "repetition limit exceeded");
  std::string laughs =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each of `b` to `i` lists the previous name nine times. Starting from nine strings in `a`, a
  // full copy of `i` would hold 9^9 = 387420489 of them, from only 72 aliases written in the text.
  // The default limits must stop this.
  for (char name = 'b'; name <= 'i'; ++name) {
    const std::string prev(1, static_cast<char>(name - 1));
    laughs += std::string(1, name) + ": &" + name + " [" + repeat("*" + prev + ",", 8) + "*" +
              prev + "]\n";
  }
  EXPECT_EQ(parse_error(laughs), "repetition limit exceeded");
}

TEST(YamlTree, ToJson) {
  // JSON has no infinity or NaN, so as values both become null. Tags are dropped and their content
  // kept, and the largest unsigned 64-bit number comes through exactly.
  EXPECT_EQ(json_of("nil: ~\nb: yes\ni: -5\nu: 18446744073709551615\nf: 1.5\ninf: .inf\nnan: .nan\n"
                    "s: \"x\"\nseq: [1, !t 2]\nt: !t {k: v}\n"),
            R"({"nil":null,"b":"yes","i":-5,"u":18446744073709551615,"f":1.5,"inf":null,"nan":null,)"
            R"("s":"x","seq":[1,2],"t":{"k":"v"}})");
  // JSON names must be strings, so scalar keys are written out as text, where `.nan` and `-.inf`
  // keep their YAML spelling instead of turning into null. A sequence or mapping used as key
  // becomes its own JSON text.
  EXPECT_EQ(
      json_of("1: a\ntrue: b\n~: c\n2.5: d\n[x, 1]: e\n.nan: f\n-.inf: g\n!t k: h\n{a: 1}: i"),
      R"({"1":"a","true":"b","null":"c","2.5":"d","[\"x\",1]":"e",".nan":"f","-.inf":"g",)"
      R"("k":"h","{\"a\":1}":"i"})");
  // Keys inside keys stay unquoted, so nesting does not multiply escapes.
  Mapping inner;
  inner.push_back(Value(Sequence{Value("q")}), Value(1));
  Mapping outer;
  outer.push_back(Value(std::move(inner)), Value(2));
  Mapping root;
  root.push_back(Value(std::move(outer)), Value(3));
  // The mapping is built by hand, three levels of keys deep. The quotes around `q` are escaped
  // just once, for the outermost name.
  EXPECT_EQ(corvane::json::to_text(corvane::yaml::to_json(Value(std::move(root)))),
            R"({"{{[\"q\"]:1}:2}":3})");
  // Keys that give one name: the later value wins, the first place stays.
  EXPECT_EQ(json_of("~: 1\nz: 2\n'null': 3"), R"({"null":3,"z":2})");
}

}  // namespace
