#pragma once
// The patterns of an assertion test compiled ahead of its runs: `regex` and `not_regex` as
// written, the LIKE forms through their translation to an anchored expression.

#include <string>
#include <string_view>

#include "config/types/test.hpp"

namespace corvane::plan {

// "^" + the pattern with "%" as ".*", "_" as "." and every other character literal + "$",
// prefixed with "(?i)" when case is ignored.
std::string like_to_regex(std::string_view pattern, bool case_insensitive);

// Fills every empty pattern slot of the test, and of the tests in its structure check, whose
// pattern compiles; a pattern that does not compile leaves its slot empty.
void compile_test_patterns(config::Test& test);

}  // namespace corvane::plan
