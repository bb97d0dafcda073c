// Table tests per builtin family, with the cases of jq's manual and test file: destructuring,
// the math library, SQL-style and stream builtins, paths and updates, jq's error texts, and the
// byte budget of a run.

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "jq/jq.hpp"

namespace {

// The compact output, or "!" + the error.
std::string jq(std::string_view filter, std::string_view input) {
  auto out = corvane::jq::run_jq_on_text(filter, input);
  if (!out) return "!" + out.error();
  return corvane::json::to_text(*out);
}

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
      {"1 / 0", "null", "!jq compile error: Division by zero?"},
      {"0 / . | isnan", "0", "true"},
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
      {"pick(last)", "[[10,20],30]", "[null,30]"},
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
      {"[1, error(null), 2]", "null", "[1,2]"},
      {"$__loc__", "null", R"({"file":"<top-level>","line":1})"},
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

}  // namespace
