/*
 * Checks the jq engine from outside: a filter text and an input go in, and the compact output or
 * an error text is compared. Most tests hold a table of rows and pass each one through the jq
 * helper, which puts "!" before an error; no JSON text begins with that character, so a failure
 * cannot pass for a value. The cache test instead calls run_jq with parsed values, because it
 * repeats many calls and runs them from several threads at once. Other tests cover how outputs are
 * wrapped, the error prefixes of each stage, and filters that would not end by themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "jq/jq.hpp"
#include "jq_support.hpp"

namespace {

using corvane::jq::run_jq;
using corvane::jq::testing::jq;

// One output is returned bare, while none or several are gathered into an array: .[] gives 5 over
// [5], [5,6] over [5,6] and [] over []. The caller therefore cannot tell two outputs 5 and 6 from
// one output that is the array [5,6]. NaN and the infinities have no JSON form and come out as
// null, also inside arrays.
TEST(Jq, WrapperRules) {
  struct Case { const char* filter; const char* input; const char* out; };
  // The large integers guard exactness. As a double, 9007199254740993 would round to
  // 9007199254740992 and adding 1 would leave it there, so the expected 9007199254740994 needs
  // integer addition. An empty filter text acts as the identity.
  const Case cases[] = {
      {".", R"({"a":1})", R"({"a":1})"},
      {".[]", "[5]", "5"},
      {".[]", "[5,6]", "[5,6]"},
      {".[]", "[]", "[]"},
      {"empty", "null", "[]"},
      {".a, .b", R"({"a":1,"b":2})", "[1,2]"},
      {"nan", "null", "null"},
      {"infinite", "null", "null"},
      {"[nan, -infinite]", "null", "[null,null]"},
      {".", "18446744073709551615", "18446744073709551615"},
      {".", "9007199254740993", "9007199254740993"},
      {". + 1", "9007199254740993", "9007199254740994"},
      {".", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
      {"", "[1]", "[1]"},
      {".", " [1] ", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
}

// The prefix tells which stage failed: filter syntax, name lookup, the run itself, or reading the
// input. Only the beginnings are compared, so the details after them may be reworded without
// breaking these checks.
TEST(Jq, ErrorPrefixes) {
  EXPECT_TRUE(jq("error(\"boom\")", "null").starts_with("!jq error: boom"));
  EXPECT_TRUE(jq(".a |", "null").starts_with("!jq parse error: "));
  EXPECT_TRUE(jq("nosuchfn", "null").starts_with("!jq compile error: "));
  // Functions are found by name and number of parameters together, so map with two arguments is an
  // unknown function although map with one exists.
  EXPECT_TRUE(jq("map(1;2)", "null").starts_with("!jq compile error: "));
  EXPECT_TRUE(jq("$nope", "null").starts_with("!jq compile error: "));
  // The identity filter cannot fail by itself, so this error has to come from the input text,
  // which breaks off after the colon.
  EXPECT_TRUE(jq(".", "{\"a\":").starts_with("!Failed to parse jq input: "));
  EXPECT_TRUE(jq(".a", "[1]").starts_with("!jq error: Cannot index array"));
  // Outputs before an error are dropped.
  EXPECT_TRUE(jq("1, error(\"x\")", "null").starts_with("!jq error: x"));
}

TEST(Jq, NeverEndingFiltersAreStopped) {
  // Collecting an endless generator never completes the array, so the run has to be ended from
  // inside the engine. Any run error is accepted here, whichever limit is hit first.
  EXPECT_TRUE(jq("[repeat(1)]", "null").starts_with("!jq error: "));
  EXPECT_TRUE(jq("last(range(1e18))", "null").starts_with("!jq error: filter exceeded"));
  // This recursion produces no output at all, so a limit that counted outputs alone would not end
  // it. The ten characters compared are exactly the prefix, and the text after it is left open.
  EXPECT_EQ(jq("def f: f; f", "null").substr(0, 10), "!jq error:");
  // repeat(f) gives the outputs of f over its input again and again, as jq's does.
  EXPECT_EQ(jq("[limit(3; repeat(. * 10))]", "1"), "[10,10,10]");
  // first must stop its generator after one output, so the nearly one billion values left in the
  // range are not needed.
  EXPECT_EQ(jq("first(range(10; 1000000000))", "null"), "10");
}

TEST(Jq, Language) {
  struct Case { const char* filter; const char* input; const char* out; };
  // Numbers keep their kind: 2.5 * 2 prints as 5.0, while 6 / 3 gives the integer 2 and tostring
  // writes 1.0 as "1". abs of -9223372036854775808 is one past the signed 64-bit range and must
  // still come out exact. In the foreach row over (1,2), the first round emits both members of .a
  // and leaves {"a":[6]} as the state, so the second round emits 6.
  const Case cases[] = {
      {".roles | length", R"({"roles":["a","b"]})", "2"},
      {".items[1:]", R"({"items":[1,2,3]})", "[2,3]"},
      {".[-1]", "[1,2,3]", "3"},
      {".\"a b\"", R"({"a b":1})", "1"},
      {".a?.b", "[1]", "[]"},
      {"[.[] | select(. > 1)]", "[1,2,3]", "[2,3]"},
      {"map(. * 2)", "[1,2.5]", "[2,5.0]"},
      {"{a: .x, \"b\": 2, (.k): 3, $__x: 1}", "null", "!"},
      {"{a: .x, \"b\": 2, (.k): 3}", R"({"x":1,"k":"c"})", R"({"a":1,"b":2,"c":3})"},
      {"{x}", R"({"x":1})", R"({"x":1})"},
      {"\"v=\\(.a + 1)\"", R"({"a":1})", "\"v=2\""},
      {"@base64", "\"hi\"", "\"aGk=\""},
      {"@csv", R"([1,"a\"b"])", R"("1,\"a\"\"b\"")"},
      {"if . > 2 then \"big\" elif . > 1 then \"mid\" else \"small\" end", "2", "\"mid\""},
      {"reduce .[] as $x (0; . + $x)", "[1,2,3]", "6"},
      {"[foreach .[] as $x (0; . + $x)]", "[1,2,3]", "[1,3,6]"},
      // The update still iterates over the state its first output replaces.
      {"[foreach (1,2) as $x ({\"a\":[{\"a\":[5]},{\"a\":[6]}]}; .a[]; .)]", "null",
       R"([{"a":[5]},{"a":[6]},6])"},
      {"[foreach .[] as $x (0; empty; .)]", "[1,2]", "[]"},
      // Pipes, iterations and select hand their values on; a user's select is still called.
      {"[.users[] | select(.age > 18) | .name]",
       R"({"users":[{"name":"a","age":20},{"name":"b","age":9},{"name":"c","age":30}]})",
       R"(["a","c"])"},
      {"[.[][] | select(. > 1)]", "[[1,2],[3]]", "[2,3]"},
      {"[.[] | .[1:] | .[]]", "[[1,2],[3,4]]", "[2,4]"},
      {"def select(f): 1; [.[] | select(. > 1)]", "[1,2,3]", "[1,1,1]"},
      {"[.[] | select(.) | . + 1]", "[1,null,2]", "[2,3]"},
      {".a[] | .b", R"({"a":[{"b":1},{"b":2}]})", "[1,2]"},
      {". as $v | [$v, $v]", "1", "[1,1]"},
      {"def twice(f): f | f; twice(. * 3)", "2", "18"},
      {"def add1($n): . + $n; add1(5)", "1", "6"},
      {"try error(\"x\") catch .", "null", "\"x\""},
      {"[.[] | try (if . == 2 then error(\"no\") else . end)]", "[1,2,3]", "[1,3]"},
      {".a // \"d\"", "{}", "\"d\""},
      {"(.a, .b) // 0", R"({"a":false,"b":2})", "2"},
      {".a.b |= . + 1", R"({"a":{"b":1}})", R"({"a":{"b":2}})"},
      {".a = 5", R"({"b":1})", R"({"b":1,"a":5})"},
      {".[] += 1", "[1,2]", "[2,3]"},
      {"del(.a)", R"({"a":1,"b":2})", R"({"b":2})"},
      {"del(.[0, 2])", "[1,2,3]", "[2]"},
      {"to_entries", R"({"b":1,"a":2})", R"([{"key":"b","value":1},{"key":"a","value":2}])"},
      {"with_entries(.value += 1)", R"({"b":1,"a":2})", R"({"b":2,"a":3})"},
      {"keys", R"({"b":1,"a":2})", R"(["a","b"])"},
      {"keys_unsorted", R"({"b":1,"a":2})", R"(["b","a"])"},
      {"[paths]", R"({"a":[1]})", R"([["a"],["a",0]])"},
      {"sort_by(.n) | map(.n)", R"([{"n":2},{"n":1}])", "[1,2]"},
      {"group_by(.k) | map(length)", R"([{"k":1},{"k":2},{"k":1}])", "[2,1]"},
      {"unique", "[3,1,3]", "[1,3]"},
      {"add", R"(["a","b"])", "\"ab\""},
      {"join(\", \")", R"(["a",1,null])", "\"a, 1, \""},
      {"split(\",\")", "\"a,b\"", R"(["a","b"])"},
      {"test(\"^a.c$\")", "\"abc\"", "true"},
      {"gsub(\"a\"; \"x\")", "\"banana\"", "\"bxnxnx\""},
      {"ascii_downcase", "\"AbC\"", "\"abc\""},
      {"tostring", "[1]", "\"[1]\""},
      {"tonumber", "\"12\"", "12"},
      {"fromjson | .a", "\"{\\\"a\\\":3}\"", "3"},
      {"[range(3)]", "null", "[0,1,2]"},
      {"any(. > 2)", "[1,3]", "true"},
      {"type", "{}", "\"object\""},
      {"[.[] | numbers]", "[1,\"a\",null]", "[1]"},
      {"6 / 3, 7 / 2, 7 % 3", "null", "[2,3.5,1]"},
      // A constant division by zero compiles and fails when it runs; infinite is still there.
      {"if . then 1 / 0 else 2 end", "false", "2"},
      {"infinite | isinfinite", "null", "true"},
      {"{} * {}", "null", "{}"},
      {"[.[] | tostring]", "[1.5,true]", R"(["1.5","true"])"},
      {"path(.a[0].b)", "null", R"(["a",0,"b"])"},
      {"getpath([\"a\",\"b\"])", R"({"a":{"b":7}})", "7"},
      {"[..]", "[[1]]", "[[[1]],[1],1]"},
      {"walk(if type == \"number\" then . + 1 else . end)", "[1,[2]]", "[2,[3]]"},
      {"ltrimstr(\"a\")", "\"abc\"", "\"bc\""},
      {"contains({a: [1]})", R"({"a":[1,2]})", "true"},
      {"min_by(.x) | .x", R"([{"x":3},{"x":1}])", "1"},
      {"[limit(2; .[])]", "[1,2,3]", "[1,2]"},
      {"flatten", "[1,[2,[3]]]", "[1,2,3]"},
      {"indices(\"a\")", "\"banana\"", "[1,3,5]"},
      {"-(.a)", R"({"a":2})", "-2"},
      {".[] as $x | $x * 10", "[1,2]", "[10,20]"},
      {"[.[] | {k: .}]", "[1]", R"([{"k":1}])"},
      {"\"\\u00e9\" | length", "null", "1"},
      {"[.[] | floor, abs]", "[-9223372036854775808, 2, -2.5]",
       "[-9223372036854775808,9223372036854775808,2,2,-3,2.5]"},
      {"[.[] | tostring]", "[1.0, 2.5, 7]", R"(["1","2.5","7"])"},
      {"todate", "1700000000", "\"2023-11-14T22:13:20Z\""},
      {"fromdate", "\"2023-11-14T22:13:20Z\"", "1700000000"},
      {"strftime(\"%Y/%m/%d\")", "1700000000.5", "\"2023/11/14\""},
      {". as [$a, $b] | $b - $a", "[1,5]", "4"},
      {". as {a: $x, $b, \"c\": [$y]} | [$x, $b, $y]", R"({"a":1,"b":2,"c":[3]})", "[1,2,3]"},
      {". as [$a] | $a", "null", "null"},
      {". as [$a] | $zz", "null", "!"},
      {"to_entries", "[5]", R"([{"key":0,"value":5}])"},
      {"[.[] | round]", "[1.5, -1.5]", "[2,-2]"},
  };
  for (const auto& c : cases) {
    // A row whose expected text is just "!" accepts any failure. The string_view is needed because
    // comparing the const char* with a literal would compare addresses, not characters.
    if (std::string_view(c.out) == "!") {
      EXPECT_TRUE(jq(c.filter, c.input).starts_with("!")) << c.filter;
      continue;
    }
    EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
  }
}

// First fills the cache with thousands of different filters, then has eight threads run one and
// the same filter text, so that they meet on a shared entry.
TEST(Jq, CacheServesManyTextsAndThreads) {
  // Past the cache bound filters still compile and run.
  for (int i = 0; i < 4200; ++i) {
    // The number is part of the filter text, so each round is a new program to compile; passing it
    // as input would reuse one text. Round 7 runs ". + 7" over 1 and expects 8.
    auto out = run_jq(". + " + std::to_string(i), boost::json::value(1));
    // Must be an ASSERT, since the next line dereferences the result and a failed run holds no
    // value.
    ASSERT_TRUE(out) << i;
    ASSERT_EQ(*out, boost::json::value(1 + i));
  }
  std::vector<std::thread> threads;
  // Each thread increments its own slot, and the vector has its full size before any thread
  // starts, so the counters need no lock.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by copy because the loop changes it while the thread runs; ok is captured by
    // reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto out = run_jq("[.[] | . * 2] | add", boost::json::parse("[1,2,3]"));
        // [1,2,3] doubles to [2,4,6], which adds up to 12. Failed runs and wrong values are both
        // simply not counted, and show up as a total below 200.
        if (out && *out == boost::json::value(12)) ++ok[t];
      }
    });
  }
  // All threads must be joined before the counters are read, and before the vector goes away:
  // destroying a thread that is still joinable terminates the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 200);
}

}  // namespace

namespace {

// break ends its own label and keeps what was already emitted: in the first row 2 is output before
// the break, giving [0,1,2]. With nested labels, breaking the inner one lets the outer go on to 3.
// With ?//, the element [3] first binds $a to 3 and the body raises an error; the second pattern
// then binds $b to [3] with $a null, so the result is [3].
TEST(Jq, LabelsAndDestructuringAlternatives) {
  struct Case { const char* filter; const char* input; const char* out; };
  const Case cases[] = {
      {"[label $f | range(10) | ., (select(. == 2) | break $f)]", "null", "[0,1,2]"},
      {"[label $a | label $b | 1, break $a, 2]", "null", "[1]"},
      {"[label $a | (label $b | 1, break $b, 2), 3]", "null", "[1,3]"},
      {"[.[] | label $f | if . > 1 then ., break $f else . end]", "[1,2,3]", "[1,2,3]"},
      {"first(range(5; 10))", "null", "5"},
      {"[.[] as [$a] ?// $a | $a]", "[[1],2]", "[1,2]"},
      {"[.[] as {a: $x} ?// [$x] | $x]", "[{\"a\":1},[2]]", "[1,2]"},
      // An error in the body of an earlier alternative moves on to the next one.
      {".[] as [$a] ?// $b | if $a != null then error(\"no\") else $b end", "[[3]]", "[3]"},
      // Variables of the other alternatives are null.
      {". as [$a] ?// {b: $b} | [$a, $b]", "{\"b\":2}", "[null,2]"},
      {"$__loc__", "null", "{\"file\":\"<top-level>\",\"line\":1}"},
      {"1 |\n\n$__loc__.line", "null", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
  EXPECT_TRUE(jq("break $nowhere", "null").starts_with("!jq compile error: ")) << "unbound label";
  // Both patterns match [1], so the error of the first body moves on to the second, whose error
  // has no alternative left and ends the run.
  EXPECT_TRUE(jq(". as [$a] ?// [$a] | error(\"last\")", "[1]").starts_with("!jq error: last"));
}

TEST(Jq, RegexFunctions) {
  struct Case { const char* filter; const char* input; const char* out; };
  // Backslashes pass through two string syntaxes, C++ and then jq, so four of them here reach the
  // regex as one. A group that took no part in the match is still listed, with offset -1 and a
  // null string, so captures keep their positions. In the offset row x stands at character 2,
  // though at byte 4 in UTF-8. scan gives plain strings without groups and arrays of the groups
  // with them.
  const Case cases[] = {
      {"match(\"b+\")", "\"abbc\"",
       "{\"offset\":1,\"length\":2,\"string\":\"bb\",\"captures\":[]}"},
      {"[match(\"(?<x>a)(z)?\"; \"g\") | .captures | map(.string)]", "\"aa\"",
       "[[\"a\",null],[\"a\",null]]"},
      {"match(\"(?<x>a)(z)?\").captures[1]", "\"a\"",
       "{\"offset\":-1,\"length\":0,\"string\":null,\"name\":null}"},
      {"match(\"(?<x>a)\").captures[0].name", "\"a\"", "\"x\""},
      // Offsets count characters, not bytes.
      {"match(\"x\").offset", "\"\u00e9\u00e9x\"", "2"},
      {"match([\"B\", \"i\"]).string", "\"abc\"", "\"b\""},
      {"capture(\"(?<y>\\\\d+)-(?<m>\\\\d+)\")", "\"2024-05\"", "{\"y\":\"2024\",\"m\":\"05\"}"},
      {"[capture(\"(?<d>\\\\d)\"; \"g\")]", "\"a1b2\"", "[{\"d\":\"1\"},{\"d\":\"2\"}]"},
      {"[scan(\"\\\\d\")]", "\"a1b22\"", "[\"1\",\"2\",\"2\"]"},
      {"[scan(\"(\\\\w)(\\\\d)\")]", "\"a1b2\"", "[[\"a\",\"1\"],[\"b\",\"2\"]]"},
      {"sub(\"(?<x>\\\\d+)\"; \"<\\(.x)>\")", "\"a12b3\"", "\"a<12>b3\""},
      {"gsub(\"(?<x>\\\\d)\"; \"[\\(.x)]\")", "\"a1b2\"", "\"a[1]b[2]\""},
      {"gsub(\"(?<l>[a-z])\"; \"\\(.l|ascii_upcase)\"; \"g\")", "\"ab1\"", "\"AB1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
  // The parenthesis right after the prefix is the rejected pattern itself, quoted at the start of
  // the message.
  EXPECT_TRUE(jq("match(\"(\")", "\"a\"")
                  .starts_with("!jq error: ( (at offset 0) is not a valid regex"));
}

TEST(Jq, RangesLimitsEncodingsAndTimes) {
  struct Case { const char* filter; const char* input; const char* out; };
  // A step of 0 yields nothing instead of looping forever, and a negative limit passes everything
  // through. Broken-down times count months and days of the year from 0 and weekdays from Sunday
  // as 0: March 5, 2015 is month 2, Thursday is 4, and the day of the year is 31 + 28 + 5 - 1 =
  // 63. Base32 pads to groups of eight, so the one byte of "f" becomes two characters and six
  // equals signs.
  const Case cases[] = {
      {"[range(0; 10; 3)]", "null", "[0,3,6,9]"},
      {"[range(5; 0; -2)]", "null", "[5,3,1]"},
      {"[range(0; 3; 0)]", "null", "[]"},
      {"[limit(-1; 1, 2, 3)]", "null", "[1,2,3]"},
      {"[limit(0; 1, 2)]", "null", "[]"},
      {"[limit(2; 1, 2, 3)]", "null", "[1,2]"},
      {"[65, 122] | map(ascii) | add", "null", "\"Az\""},
      {"@base32", "\"foobar\"", "\"MZXW6YTBOI======\""},
      {"@base32", "\"f\"", "\"MY======\""},
      {"@base32d", "\"MZXW6YTBOI======\"", "\"foobar\""},
      {"@base32 | @base32d", "\"h\u00e9llo w\u00f6rld\"", "\"h\u00e9llo w\u00f6rld\""},
      {"gmtime", "1425599621", "[2015,2,5,23,53,41,4,63]"},
      {"gmtime | mktime", "1425599621", "1425599621"},
      {"strptime(\"%Y-%m-%dT%H:%M:%SZ\")", "\"2015-03-05T23:51:47Z\"", "[2015,2,5,23,51,47,4,63]"},
      {"strptime(\"%Y-%m-%dT%H:%M:%SZ\") | mktime", "\"2015-03-05T23:51:47Z\"", "1425599507"},
      {"gmtime | strftime(\"%A, %B %d, %Y\")", "1425599621", "\"Thursday, March 05, 2015\""},
      {"todate", "1425599621", "\"2015-03-05T23:53:41Z\""},
      {"fromdate", "\"2015-03-05T23:51:47Z\"", "1425599507"},
  };
  for (const auto& c : cases) EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter;
  // Each of these inputs has the right type but a value that cannot be converted: a character
  // outside the base32 alphabet, a negative character code, and a time array with one number where
  // six are required.
  EXPECT_TRUE(jq("@base32d", "\"!!\"").starts_with("!jq error: "));
  EXPECT_TRUE(jq("ascii", "-1").starts_with("!jq error: "));
  EXPECT_TRUE(jq("mktime", "[1]").starts_with("!jq error: mktime requires array of 6 numbers"));
}

}  // namespace
