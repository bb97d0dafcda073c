#pragma once
// The patterns of an assertion test compiled ahead of its runs: `regex` and `not_regex` as
// written, the LIKE forms through their translation to an anchored expression.

#include <string>
#include <string_view>

#include "config/types/test.hpp"
#include "core/regex_classes.hpp"

namespace corvane::plan {

using regex::like_to_regex;

// Fills every empty pattern slot of the test, and of the tests in its structure check, whose
// pattern compiles; a pattern that does not compile leaves its slot empty.
void compile_test_patterns(config::Test& test);

}  // namespace corvane::plan
