// Where jq 1.7.1 answers otherwise than the development line before it, with the cases of its own
// test file and the neighbours that show the rule: negative indices kept in paths, error(null)
// caught as null, division by zero raised when the filter runs, NaN read from JSON text and as a
// slice bound, and slices of strings refused in updates.

#include <gtest/gtest.h>

#include <string>

#include "jq_support.hpp"

namespace {

using corvane::jq::testing::jq;

struct Case {
  const char* filter;
  const char* input;
  const char* out;
};

void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(jq(c.filter, c.input), c.out) << c.filter << " over " << c.input;
  }
}

TEST(JqRelease, NegativeIndicesStayInPaths) {
  check({
      {"try pick(last) catch .", "[1,2]", R"("Out of bounds negative array index")"},
      {"[path(.[-1], .[-5])]", "[1,2]", "[[-1],[-5]]"},
      {"pick(.[0])", "[1,2]", "[1]"},
      // Deleting counts them from the end of the array they reach, and one element named twice
      // is deleted once.
      {"del(.[-1], .[0])", "[1,2,3]", "[2]"},
      {"del(.[1], .[-3])", R"(["a","b","c","d"])", R"(["a","c","d"])"},
      {"del(.[0], .[0])", "[1,2,3]", "[2,3]"},
      {"del(.[2], .[-3])", R"(["a","b","c","d"])", R"(["a","d"])"},
      {"del(.a[-1])", R"({"a":[1,2]})", R"({"a":[1]})"},
      {".[-1] |= empty", "[1,2,3]", "[1,2]"},
      {".[-1] += 10", "[1,2]", "[1,12]"},
  });
}

TEST(JqRelease, ErrorOfNullIsCaughtAsNull) {
  check({
      {".[] | try error catch .", "[1,null,2]", "[1,null,2]"},
      {"try error(null) catch .", "null", "null"},
      {"[.[] | (error(null))?]", "[1]", "[]"},
      {"[.[] | try error]", "[null]", "[]"},
      {"error(null)", "null", "!jq error: null (not a string)"},
  });
}

TEST(JqRelease, DivisionByZeroIsRaisedWhenTheFilterRuns) {
  check({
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
  });
}

TEST(JqRelease, NanReadFromJsonText) {
  check({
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
  });
  for (const char* text : {R"("nanx")", R"("nan1.5")", R"("[nan")", R"("infinityx")"}) {
    EXPECT_TRUE(jq("fromjson", text).starts_with("!jq error: ")) << text;
  }
}

TEST(JqRelease, NanSliceBoundsAreAbsent) {
  check({
      {"[range(3)] | .[1:nan]", "null", "[1,2]"},
      {"[range(3)] | .[nan:1]", "null", "[0]"},
      {"[range(3)] | .[nan:nan]", "null", "[0,1,2]"},
      {".[1:nan]", "\"abc\"", "\"bc\""},
  });
}

TEST(JqRelease, StringSlicesAreNotUpdated) {
  check({
      {"try (\"foobar\" | .[1.5:3.5] = \"xyz\") catch .", "null", R"("Cannot update string slices")"},
      {"try (.[1:2] |= \"x\") catch .", "\"abc\"", R"("Cannot update string slices")"},
      {"try ([range(10)] | .[1.5:3.5] = [\"xyz\"]) catch .", "null",
       R"([0,"xyz",4,5,6,7,8,9])"},
      {".[1:2] = [\"x\"]", "null", R"(["x"])"},
      {"try setpath([{\"start\": 0, \"end\": 1}]; [9]) catch .", R"({"a":1})",
       R"("Cannot update field at object index of object")"},
  });
}

}  // namespace
