// Table tests per builtin family, with the cases of jq's manual and test file: destructuring,
// the math library, SQL-style and stream builtins, paths and updates, path expressions over
// computed values, optional steps, loops, strings and formats, arrays, jq's error texts, the
// byte budget of a run, and where jq 1.7.1 answers otherwise than the development line before it
// (negative indices kept in paths, error(null) caught as null, division by zero raised when the
// filter runs, NaN read from JSON text and as a slice bound, slices of strings refused in
// updates).

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "jq/jq.hpp"
#include "jq_support.hpp"

namespace {

using corvane::jq::testing::jq;

struct Case {
  const char* filter;
  const char* input;
  const char* out;
};

void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(jq(c->filter, c->input), c->out) << c->filter << " over " << c->input;
  }
}

TEST(JqFamilies, Destructuring) {
  const Case cases[] = {
      {". as [$a, {b: $c}] | [$a, $c]", "[1,{\"b\":2}]", "[1,2]"},
      {". as {$a, $b: [$c]} | [$a, $b, $c]", R"({"a":1,"b":[2]})", "[1,[2],2]"},
      {"reduce .[] as [$i, $j] (0; . + $i * $j)", "[[1,2],[3,4]]", "14"},
      {"[foreach .[] as {a: $a} (0; . + $a; -.)]", R"([{"a":1},{"b":2},{"a":3}])", "[-1,-1,-4]"},
      {".[] as [$a] ?// $a | $a", "[[1],2]", "[1,2]"},
      {"1 as $x | {$x, \"y\": 2}", "null", R"({"x":1,"y":2})"},
      {"\"k\" as $k | {$k: 1}", "null", R"({"k":1})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, MathLibrary) {
  const Case cases[] = {
      {"[pow(2; 10), log2, exp10]", "8", "[1024,3,100000000]"},
      {"atan * 4 * 1000 | floor", "1", "3141"},
      {"[1.5, -1.5] | map(trunc, round)", "null", "[1,2,-1,-2]"},
      {"frexp", "8", "[0.5,4]"},
      {"[modf, significand]", "3.5", "[[0.5,3],1.75]"},
      {"fma(2; 3; 4)", "null", "10"},
      {"[.[] | abs]", "[-3, 2, \"a\"]", "[3,2,\"a\"]"},
      {"[(infinite, -infinite) % (1, -1)]", "null", "[0,0,0,0]"},
      {"try (1 % .) catch .", "0",
       "\"number (1) and number (0) cannot be divided (remainder) because the divisor is zero\""},
      {"try (1 / .) catch .", "0",
       "\"number (1) and number (0) cannot be divided because the divisor is zero\""},
      // Division by zero is an error when the filter runs, written as constants too.
      {"1 / 0", "null",
       "!jq error: number (1) and number (0) cannot be divided because the divisor is zero"},
      // The remainder takes its divisor as an integer.
      {"try (1 % 0.5) catch .", "null",
       "\"number (1) and number (0.5) cannot be divided (remainder) because the divisor is zero\""},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, SqlStyleStreamsAndSearch) {
  const Case cases[] = {
      {"INDEX(.id)", R"([{"id":1},{"id":2}])", R"({"1":{"id":1},"2":{"id":2}})"},
      {"[.[] | IN(2, 3)]", "[1,2,3]", "[false,true,true]"},
      {"JOIN({\"1\": \"a\"}; .[]; tostring)", "[1,2]", "[[1,\"a\"],[2,null]]"},
      {"[bsearch(0, 2, 4)]", "[1,2,3]", "[-1,1,-4]"},
      {"[tostream]", "{\"a\":[1]}", R"([[["a",0],1],[["a",0]],[["a"]]])"},
      {"fromstream(tostream)", R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2}]})"},
      {"[1 | truncate_stream([[0], 1], [[1, 0], 2], [[1, 0]], [[1]])]", "null", "[[[0],2],[[0]]]"},
      {"[combinations]", "[[1,2],[3]]", "[[1,3],[2,3]]"},
      {"pick(.a.b)", R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})"},
      {"walk(if type == \"number\" then . + 1 else . end)", "[1,[2]]", "[2,[3]]"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, PathsAndUpdates) {
  const Case cases[] = {
      {"del(.[1], .[-6], .[2], .[-3:9])", "[0,1,2,3,4,5,6,7,8,9]", "[0,3,5,6,9]"},
      {"pick(first)", "[[10,20],30]", "[[10,20]]"},
      {".[] |= . + 1", "[1,2,3]", "[2,3,4]"},
      {".a[2].b = 1", "{}", R"({"a":[null,null,{"b":1}]})"},
      {"try delpaths(0) catch .", "{}", "\"Paths must be specified as an array\""},
      {"try (.a[\"b\"] = 1) catch .", R"({"a":[1]})", "\"Cannot index array with string \\\"b\\\"\""},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, ErrorTexts) {
  const Case cases[] = {
      {"try .a catch .", "1", "\"Cannot index number with string \\\"a\\\"\""},
      {"try -. catch .", "\"very-long-string\"", "\"string (\\\"very-long-...) cannot be negated\""},
      {"try join(\",\") catch .", R"(["1",[3]])", "\"string (\\\"1,\\\") and array ([3]) cannot be added\""},
      {"try utf8bytelength catch .", "[]", "\"array ([]) only strings have UTF-8 byte length\""},
      {"try nth(-1; 1) catch .", "null", "\"nth doesn't support negative indices\""},
      {"try implode catch .", "1", "\"implode input must be an array\""},
      {"{(0): 1}", "null", "!jq compile error: Cannot use number (0) as object key"},
      {"[1, error(null), 2]", "null", "!jq error: null (not a string)"},
      {"$__loc__", "null", R"({"file":"<top-level>","line":1})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, PathExpressionsOverComputedValues) {
  const Case cases[] = {
      // A value an expression computed has no path: jq names it when it is indexed or iterated
      // further, or handed over as a path (messages show at most 29 bytes of it).
      {"try path(.a | map(.) | .[0]) catch .", R"({"a":[1]})",
       R"("Invalid path expression near attempt to access element 0 of [1]")"},
      {"try path(.a | {} | .x) catch .", R"({"a":1})",
       R"("Invalid path expression near attempt to access element \"x\" of {}")"},
      {"try path(.a | [1] | .[]) catch .", R"({"a":1})",
       R"("Invalid path expression near attempt to iterate through [1]")"},
      {"try path(\"x\" | .[1:]) catch .", "null",
       R"("Invalid path expression near attempt to access element {\"start\":1,... of \"x\"")"},
      {"try path(.a | tojson) catch .", R"({"a":[1]})",
       R"("Invalid path expression with result \"[1]\"")"},
      {"try ((def x: reverse; x) = 10) catch .", "[0,1,2]",
       R"("Invalid path expression with result [2,1,0]")"},
      {"try path($__loc__) catch .", "null",
       R"("Invalid path expression with result {\"file\":\"<top-level>\",\"lin...")"},
      {"try path(null) catch .", "{}", R"("Invalid path expression with result null")"},
      {"try path(last(.a, .b)) catch .", R"({"a":1,"b":2})", R"("Invalid path expression with result 2")"},
      // A scalar handed back unchanged keeps its path.
      {"[path(null), path(.a | tostring)]", R"({"a":"s"})", "!jq error: Invalid path expression with result null"},
      {"[path(.a | tostring), path(.b | . and true)]", R"({"a":"s","b":true})", R"([["a"],["b"]])"},
      // Builtins that are path expressions in jq.
      {"[path(first(.a, .b)), path(limit(1; .b, .a))]", "{}", R"([["a"],["b"]])"},
      {"[path(.a // .b), path(try .c catch .), path(label $f | .d, break $f)]", R"({"b":1})",
       R"([["b"],["c"],["d"]])"},
      {"[path(..), path(.. | numbers)]", R"({"a":[1]})", R"([[],["a"],["a",0],["a",0]])"},
      {"[path(recurse(.a[0]?; . != null))]", R"({"a":[{"a":[]}]})", R"([[],["a",0]])"},
      {"[path(getpath([\"a\", 0]))]", R"({"a":[1]})", R"([["a",0]])"},
      {"[path(first, last, nth(1))]", "[[1],2]", "[[0],[-1],[1]]"},
      {"[path(limit(2; repeat(.a)))]", R"({"a":{"a":1}})", R"([["a"],["a"]])"},
      {"[path(until(.b; .a))], [path(while(.; .a))]", R"({"a":{"b":1,"a":null}})",
       R"([[["a"]],[[],["a"]]])"},
      {"[path(. as [$x] | .[$x])]", "[1,5]", "[[1]]"},
      {"getpath([\"a\",0,\"b\"]) |= 5", "null", R"({"a":[{"b":5}]})"},
      {"try (getpath([\"a\",0,\"b\"]) |= 5) catch .", R"({"a":0})", R"("Cannot index number with number")"},
      // Keys and indexes read the input of their own step.
      {"path(.a | .[.k])", R"({"a":{"k":"x"},"k":"y"})", R"(["a","x"])"},
      {"try path(.[]) catch .", "null", "\"Cannot iterate over null (null)\""},
      {"del(.. | nulls)", R"({"a":null,"b":[1,null]})", R"({"b":[1]})"},
      {".[1:3] |= map(. * 10)", "[1,2,3,4]", "[1,20,30,4]"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, OptionalStepsAndSlices) {
  const Case cases[] = {
      // A ? right after an index or iteration covers that step only, value by value.
      {"[.[][]?]", "[1,[2],\"x\",[3]]", "[2,3]"},
      {"[.[].tags[]?]", R"([{"tags":[1]},{"tags":"x"},{"tags":[2]}])", "[1,2]"},
      {"[.[] | .a?]", R"([{},true,{"a":1}])", "[null,1]"},
      {".a.b?", "1", "!jq error: Cannot index number with string \"a\""},
      {"[(.a.b)?]", "1", "[]"},
      {"[path(.[].a?)]", R"([{"a":1},2,{"a":3}])", R"([[0,"a"],[2,"a"]])"},
      {"del(.[][0]?)", "[[1],2]", "[[],2]"},
      {".a[]? |= . + 1", R"({"a":[1]})", R"({"a":[2]})"},
      // Fractional slice bounds widen the slice: the start rounds down, the end up.
      {".[1.2:3.5]", "[0,1,2,3,4,5]", "[1,2,3]"},
      {"[.[:2.5], .[-1.5:], .[:-1.5]]", "[0,1,2,3,4,5]", "[[0,1,2],[4,5],[0,1,2,3,4]]"},
      {".[1.2:3.5]", "\"abcdef\"", "\"bcd\""},
      {"del(.[1.2:3.5])", "[0,1,2,3,4,5]", "[0,4,5]"},
      {".[1.2:3.5] = [\"x\"]", "[0,1,2,3,4,5]", R"([0,"x",4,5])"},
      {"getpath([{\"start\":1,\"end\":null}])", "[0,1,2]", "[1,2]"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, GeneratorsAndLoops) {
  const Case cases[] = {
      // repeat(f) gives the outputs of f over its input again and again (jq's manual: [2]).
      {"[repeat(.*2, error)?]", "1", "[2]"},
      {"[limit(3; repeat(. + 1))]", "1", "[2,2,2]"},
      {"[repeat(.*2; error)?]", "1", "!jq compile error: repeat/2 is not defined"},
      {"[limit(0; 1, 2)], [limit(-1; 1, 2)], [first(empty)]", "null", "[[],[1,2],[]]"},
      // Long loops need no stack.
      {"until(. >= 20000; . + 1)", "0", "20000"},
      {"[while(. < 5000; . + 1)] | length", "0", "5000"},
      {"[recurse(if . < 3000 then . + 1 else empty end)] | length", "0", "3001"},
      {"[limit(3000; repeat(1))] | length", "null", "3000"},
      {"[recurse(if . < 3 then . + 1 else empty end; . != 2)]", "0", "[0,1]"},
      {"[recurse(.[]?; . != 1)]", "[[3],1,2]", "[[[3],1,2],[3],3,2]"},
      {"[while(.[0] < 3; [.[0] + 1])]", "[0]", "[[0],[1],[2]]"},
      {"[.,1] | until(.[0] < 1; [.[0] - 1, .[1] * .[0]]) | .[1]", "4", "24"},
      // halt ends the run with the outputs before it; halt_error fails it with its input, and
      // neither is caught.
      {"1, halt, 2", "null", "1"},
      {"[1, halt]", "null", "[]"},
      {"try halt_error catch 0", "\"bye\"", "!jq error: bye"},
      {"halt_error(1)", R"({"a":1})", R"(!jq error: {"a":1})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, StringsAndFormats) {
  const Case cases[] = {
      // A string times a number: whole repetitions, "" below one, null for a negative or NaN count.
      {"[.[] * \"abc\"]", "[-1, 0, 0.5, 1.5, 3.7]", R"([null,"","","abc","abcabcabc"])"},
      {"[. * nan, . * -0.5]", "\"abc\"", "[null,null]"},
      // trim and its sides strip Unicode white space; ltrimstr and rtrimstr pass anything else.
      {"[trim, ltrim, rtrim]", R"(" \u00a0\u2003abc\t\n ")", "[\"abc\",\"abc\\t\\n \",\" \u00a0\u2003abc\"]"},
      {"[.[] | try trim catch .]", "[1, \"x\"]", R"(["trim input must be a string","x"])"},
      {"[ltrimstr(\"a\"), rtrimstr(\"c\"), ltrimstr(1)]", "\"abc\"", R"(["bc","ab","abc"])"},
      {"[.[] | ltrimstr(\"a\")]", "[1, null, [\"a\"]]", R"([1,null,["a"]])"},
      {"[.[] | significand]", "[8, 3.5, -3.5, 0]", "[1,1.75,-1.75,0]"},
      {"map(ascii) | add", "[106, 113]", "\"jq\""},
      {"[splits(\", *\")]", "\"ab,cd,   ef, gh\"", R"(["ab","cd","ef","gh"])"},
      {"[join(null), join(\"-\")], (try join(1) catch .)", R"({"a":"x","b":1,"c":null})",
       R"([["x1","x-1-"],"string (\"x\") and number (1) cannot be added"])"},
      {"[reverse, (\"ab\u00e9\" | reverse), (null | reverse)]", "[1,2]", R"([[2,1],"éba",[]])"},
      {"@text, @json, @html, @uri, @sh, @base64, (@base64 | @base64d), @base32, (@base32 | @base32d)",
       R"("<a href='x'>&\"é")",
       R"(["<a href='x'>&\"é","\"<a href='x'>&\\\"é\"","&lt;a href=&apos;x&apos;&gt;&amp;&quot;é",)"
       R"("%3Ca%20href%3D%27x%27%3E%26%22%C3%A9","'<a href='\\''x'\\''>&\"é'",)"
       R"("PGEgaHJlZj0neCc+JiLDqQ==","<a href='x'>&\"é","HRQSA2DSMVTD2J3YE47CMIWDVE======",)"
       R"("<a href='x'>&\"é"])"},
      {"@csv, @tsv", R"([1,"a\"b\tc",null,true])", R"(["1,\"a\"\"b\tc\",,true","1\ta\"b\\tc\t\ttrue"])"},
      {"@sh", R"([1,"it's",null])", R"("1 'it'\\''s' null")"},
      {"[.[] | try @csv catch .]", R"([{"a":1},[[1]]])",
       R"(["object ({\"a\":1}) cannot be csv-formatted, only an array can be","array ([1]) is not valid in a csv row"])"},
      {"try @base64d catch .", "\"a\"", R"("string (\"a\") trailing base64 byte found")"},
      {"@uri \"q=\\(.)\"", "\"a b&c\"", R"("q=a%20b%26c")"},
      {"try @foo catch .", "null", R"("foo is not a valid format")"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, ValuesArraysAndTheirErrors) {
  const Case cases[] = {
      // contains looks inside nested values; only the outer kinds must agree.
      {"contains({foo: 12, bar: [{barp: 12}]})", R"({"foo": 12, "bar":[1,2,{"barp":12, "blip":13}]})", "true"},
      {"contains({foo: 12, bar: [{barp: 15}]})", R"({"foo": 12, "bar":[1,2,{"barp":12, "blip":13}]})", "false"},
      {"[[true] | contains([false]), ({\"a\":true} | contains({\"a\":false}))]", "null", "[false,false]"},
      {"try contains(false) catch .", "true",
       R"("boolean (true) and boolean (false) cannot have their containment checked")"},
      {"getpath([\"a\",\"b\"])", "null", "null"},
      {"[getpath([\"a\",\"b\"], [\"a\",\"c\"])]", R"({"a":{"b":0,"c":1}})", "[0,1]"},
      {"try getpath([\"a\",\"b\"]) catch .", R"({"a":[1]})", R"("Cannot index array with string \"b\"")"},
      {"[paths], [leaf_paths], [paths(type == \"number\")]", R"([1,[[],{"a":2}]])",
       R"([[[0],[1],[1,0],[1,1],[1,1,"a"]],[[0],[1,1,"a"]],[[0],[1,1,"a"]]])"},
      {"[env, $ENV]", "null", "[{},{}]"},
      {"try sort catch .", "{}", R"("object ({}) cannot be sorted, as it is not an array")"},
      {"try sort_by(.) catch .", R"({"a":1})",
       R"("object ({\"a\":1}) and array ([[1]]) cannot be sorted, as they are not both arrays")"},
      {"try (1 | group_by(.)) catch .", "null", "\"Cannot iterate over number (1)\""},
      {"[flatten, flatten(1)]", R"({"a":[1,[2]]})", "[[1,2],[1,[2]]]"},
      {"try fromjson catch .", "1", R"("number (1) only strings can be parsed")"},
      // walk takes the first output of each member, as map_values does.
      {"walk(if type == \"number\" then ., . + 1 else . end)", R"({"a":1,"b":[2]})",
       R"({"a":1,"b":[2,3]})"},
      {"walk(if . == 1 then empty else . end)", R"({"a":1,"b":[1,2]})", R"({"b":[2]})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqFamilies, ByteBudgetStopsRunsThatBuildWithoutBound) {
  const std::string budget = "!jq error: filter exceeded its byte budget of 67108864 bytes";
  const Case cases[] = {
      {"reduce range(.n) as $i (\"x\"; . + .)", R"({"n":30})", budget.c_str()},
      {".s * .n", R"({"s":"ab","n":9223372036854775808})", budget.c_str()},
      {".s * .n", R"({"s":"ab","n":18446744073709551616})", budget.c_str()},
      {".s * .n", R"({"s":"ab","n":1e300})", budget.c_str()},
      {"[range(.n)]", R"({"n":100000000})", budget.c_str()},
      {"[range(.n) | tostring] | join(\",\")", R"({"n":20000000})", budget.c_str()},
      {"reduce range(30) as $i ([0]; . + .) | length", "null", budget.c_str()},
      {".n as $n | null | .[$n] = 1 | length", R"({"n":9000000})", budget.c_str()},
      // Within the budget the same filters run.
      {"reduce range(.n) as $i (\"x\"; . + .) | length", R"({"n":20})", "1048576"},
      {".s * .n | length", R"({"s":"ab","n":1000})", "2000"},
      {"\"\" * 1e300", "null", "\"\""},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqRelease, NegativeIndicesStayInPaths) {
  const Case cases[] = {
      {"try pick(last) catch .", "[1,2]", R"("Out of bounds negative array index")"},
      {"[path(.[-1], .[-5])]", "[1,2]", "[[-1],[-5]]"},
      {"pick(.[0])", "[1,2]", "[1]"},
      // Deleting counts them from the end of the array they reach, and one element named twice
      // is deleted once.
      {"del(.[-1], .[0])", "[1,2,3]", "[2]"},
      {"del(.[1], .[-3])", R"(["a","b","c","d"])", R"(["a","c","d"])"},
      {"del(.[0], .[0])", "[1,2,3]", "[2,3]"},
      {"del(.[0.5], .[0])", "[1,2,3]", "[2,3]"},
      {"del(.[2], .[-3])", R"(["a","b","c","d"])", R"(["a","d"])"},
      {"del(.a[-1])", R"({"a":[1,2]})", R"({"a":[1]})"},
      {".[-1] |= empty", "[1,2,3]", "[1,2]"},
      {".[-1] += 10", "[1,2]", "[1,12]"},
  };
  check(std::begin(cases), std::end(cases));
}

// Numbers far outside what an index, an exponent or a field of a date can be are held within
// reach instead of cast as they stand (which is undefined): past the array, every result 0 or an
// infinity, a date the calendar does not reach.
TEST(JqFamilies, NumbersFarOutsideTheirRange) {
  const Case cases[] = {
      {"[.[1e40], .[-1e40], .[9223372036854775807], .[-9223372036854775808]]", "[1,2]",
       "[null,null,null,null]"},
      // As an index just past the array's ends.
      {"[try del(.[-18888888888888888888888888888888888888888], .[0]) catch .] == "
       "[try del(.[-5], .[0]) catch .]",
       "[1,2]", "true"},
      {"del(.[1e40])", "[1,2]", "[1,2]"},
      {"try setpath([1e40]; 1) catch .", "[]", R"("Array index too large")"},
      {"try setpath([-1e40]; 1) catch .", "[]", R"("Out of bounds negative array index")"},
      {"try setpath([nan]; 1) catch .", "[]", R"("Cannot set array element at NaN index")"},
      {"[ldexp(1; 1e40), ldexp(1; -1e40), ldexp(1; nan), scalbln(1; -1e40)] | map(isinfinite)",
       "null", "[true,false,false,false]"},
      {"[ldexp(1; -1e40), scalbln(1; -1e40), ldexp(1; 3)]", "null", "[0,0,8]"},
      {"[1e40, 0, 1, 0, 0, nan, 0, 0] | try (mktime | type) catch \"error\"", "null", R"("number")"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqRelease, ErrorOfNullIsCaughtAsNull) {
  const Case cases[] = {
      {".[] | try error catch .", "[1,null,2]", "[1,null,2]"},
      {"try error(null) catch .", "null", "null"},
      {"[.[] | (error(null))?]", "[1]", "[]"},
      {"[.[] | try error]", "[null]", "[]"},
      {"error(null)", "null", "!jq error: null (not a string)"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqRelease, DivisionByZeroIsRaisedWhenTheFilterRuns) {
  const Case cases[] = {
      {"try (1/0) catch .", "0",
       R"("number (1) and number (0) cannot be divided because the divisor is zero")"},
      {"try (0/0) catch .", "0",
       R"("number (0) and number (0) cannot be divided because the divisor is zero")"},
      {"try (1%0) catch .", "0",
       R"("number (1) and number (0) cannot be divided (remainder) because the divisor is zero")"},
      {"try (0/.) catch .", "0",
       R"("number (0) and number (0) cannot be divided because the divisor is zero")"},
      {"[.[] | try (6 / .) catch \"zero\"]", "[2,0,-3]", R"([3,"zero",-2])"},
      {"[nan, infinite] | map(isnan, isinfinite)", "null", "[true,false,false,true]"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqRelease, NanReadFromJsonText) {
  const Case cases[] = {
      {"fromjson | isnan", "\"nan1234\"", "true"},
      {"fromjson | isnan", "\"nan\"", "true"},
      {"fromjson | map(isnan)", R"("[nan, -NaN, NAN7, 1, null]")", "[true,true,true,false,false]"},
      {"fromjson | map(isinfinite)", R"("[Infinity, -infinity, inf, 1e3]")",
       "[true,true,true,false]"},
      {"fromjson | .a | isnan", R"("{\"a\": nan, \"b\": 1}")", "true"},
      // A repeated key keeps the place of its first member and the value of its last.
      {"fromjson | [(.[] | isnan), keys_unsorted]", R"("{\"a\": 1, \"b\": nan, \"a\": nan}")",
       R"([true,true,["a","b"]])"},
      // Inside strings the words are text.
      {"fromjson", R"("[\"nan\", \"x\\\"nan\"]")", R"(["nan","x\"nan"])"},
      {"tojson | fromjson", R"({"a":1})", R"({"a":1})"},
  };
  check(std::begin(cases), std::end(cases));
  for (const char* text : {R"("nanx")", R"("nan1.5")", R"("[nan")", R"("infinityx")"}) {
    EXPECT_TRUE(jq("fromjson", text).starts_with("!jq error: ")) << text;
  }
}

TEST(JqRelease, NanSliceBoundsAreAbsent) {
  const Case cases[] = {
      {"[range(3)] | .[1:nan]", "null", "[1,2]"},
      {"[range(3)] | .[nan:1]", "null", "[0]"},
      {"[range(3)] | .[nan:nan]", "null", "[0,1,2]"},
      {".[1:nan]", "\"abc\"", "\"bc\""},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(JqRelease, StringSlicesAreNotUpdated) {
  const Case cases[] = {
      {"try (\"foobar\" | .[1.5:3.5] = \"xyz\") catch .", "null", R"("Cannot update string slices")"},
      {"try (.[1:2] |= \"x\") catch .", "\"abc\"", R"("Cannot update string slices")"},
      {"try ([range(10)] | .[1.5:3.5] = [\"xyz\"]) catch .", "null",
       R"([0,"xyz",4,5,6,7,8,9])"},
      {".[1:2] = [\"x\"]", "null", R"(["x"])"},
      {"try setpath([{\"start\": 0, \"end\": 1}]; [9]) catch .", R"({"a":1})",
       R"("Cannot update field at object index of object")"},
  };
  check(std::begin(cases), std::end(cases));
}

}  // namespace
