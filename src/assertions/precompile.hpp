#pragma once
// Compiles the patterns of a test once, when its interface is prepared for running, so that
// evaluations share them instead of compiling on every check.

namespace corvane::config {
struct Test;
struct Assert;
}  // namespace corvane::config

namespace corvane::assertions {

// Fills `compiled_regex`, `compiled_not_regex` and the four LIKE forms that are still empty; a
// pattern that does not compile leaves its field empty (the check then reports it). Descends into
// the `validate` tests of a `verify_schema` structure.
void precompile_test_patterns(config::Test& test);
void precompile_assert_patterns(config::Assert& block);

}  // namespace corvane::assertions
