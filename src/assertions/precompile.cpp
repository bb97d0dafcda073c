/*
 * Compiles the pattern texts of a test, or of each test in a block, into the slots beside them.
 * The walk is recursive: a schema structure leads to leaf tests, which can carry patterns and
 * schemas of their own.
 */
#include "assertions/precompile.hpp"

#include "assertions/compare_helpers.hpp"
#include "config/types/assert.hpp"
#include "config/types/test.hpp"

namespace corvane::assertions {

namespace {

void fill(config::CompiledRegex& slot, const std::optional<std::string>& text, bool like,
          bool case_insensitive) {
  // A filled slot is kept, so a repeated pass over the same test does not compile that pattern
  // again.
  if (slot || !text) return;
  auto compiled = compile_pattern(like ? like_to_regex(*text, case_insensitive) : *text);
  if (compiled) slot = std::move(*compiled);
}

void descend(config::ValueType& node) {
  if (auto* leaf = std::get_if<config::FieldType>(&node)) {
    if (leaf->validate) precompile_test_patterns(**leaf->validate);
  } else if (auto* map = std::get_if<config::Box<config::ValueTypeMap>>(&node)) {
    for (auto& [name, child] : **map) descend(child);
  } else {
    // std::get throws for any other alternative, so a new kind of node needs its own branch above.
    for (auto& child : std::get<std::vector<config::ValueType>>(node)) descend(child);
  }
}

}  // namespace

void precompile_test_patterns(config::Test& test) {
  fill(test.compiled_regex, test.regex, false, false);
  fill(test.compiled_not_regex, test.not_regex, false, false);
  fill(test.compiled_like, test.like, true, false);
  fill(test.compiled_ilike, test.ilike, true, true);
  fill(test.compiled_not_like, test.not_like, true, false);
  fill(test.compiled_not_ilike, test.not_ilike, true, true);
  if (test.verify_schema) descend(test.verify_schema->structure);
}

void precompile_assert_patterns(config::Assert& block) {
  if (!block.tests) return;
  for (auto& test : *block.tests) precompile_test_patterns(test);
}

}  // namespace corvane::assertions
