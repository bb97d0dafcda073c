/*
 * Fills the six pattern slots of a test, through the installed compiler or else through RE2, then
 * walks the test's schema structure. compile_test_patterns and compile_structure call each other,
 * so tests attached to nested fields are filled too.
 */
#include "plan/test_patterns.hpp"

#include <memory>

#include <re2/re2.h>

namespace corvane::plan {
namespace {

config::CompiledRegex compile(const std::string& expression) {
  re2::RE2::Options options;
  // RE2 would otherwise log each bad expression itself; here failure is told by the null result.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expression, options);
  if (!re->ok()) return nullptr;
  return re;
}

// The installed compiler is the one the assertion checks use (Unicode classes and all); the
// local one only serves a process that installed none.
void fill(config::CompiledRegex& slot, const std::optional<std::string>& pattern,
          config::PatternCheck check) {
  // A filled slot is kept, so a repeated pass costs little, but a changed pattern needs its slot
  // emptied first.
  if (slot || !pattern) return;
  // The compiler has to be installed before the first pass, since slots filled by the local one
  // are not replaced.
  if (const auto installed = config::pattern_compiler()) {
    slot = installed(check, *pattern);
    return;
  }
  using config::PatternCheck;
  switch (check) {
    case PatternCheck::Regex:
    case PatternCheck::NotRegex: slot = compile(*pattern); break;
    case PatternCheck::Like:
    case PatternCheck::NotLike: slot = compile(like_to_regex(*pattern, false)); break;
    case PatternCheck::ILike:
    case PatternCheck::NotILike: slot = compile(like_to_regex(*pattern, true)); break;
  }
}

void compile_structure(config::ValueType& type) {
  if (auto* leaf = std::get_if<config::FieldType>(&type)) {
    if (leaf->validate) compile_test_patterns(**leaf->validate);
  } else if (auto* nested = std::get_if<config::Box<config::ValueTypeMap>>(&type)) {
    for (auto& [name, child] : **nested) compile_structure(child);
  } else {
    // std::get throws on another alternative, so a new kind of ValueType needs its own branch
    // above.
    for (auto& child : std::get<std::vector<config::ValueType>>(type)) compile_structure(child);
  }
}

}  // namespace

void compile_test_patterns(config::Test& test) {
  using config::PatternCheck;
  fill(test.compiled_regex, test.regex, PatternCheck::Regex);
  fill(test.compiled_not_regex, test.not_regex, PatternCheck::NotRegex);
  fill(test.compiled_like, test.like, PatternCheck::Like);
  fill(test.compiled_not_like, test.not_like, PatternCheck::NotLike);
  fill(test.compiled_ilike, test.ilike, PatternCheck::ILike);
  fill(test.compiled_not_ilike, test.not_ilike, PatternCheck::NotILike);
  if (test.verify_schema) compile_structure(test.verify_schema->structure);
}

}  // namespace corvane::plan
