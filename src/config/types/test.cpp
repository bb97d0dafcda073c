#include "config/types/test.hpp"

#include <atomic>

namespace corvane::config {

CORVANE_RECORD_INFO(Test, TEST_FIELDS)

namespace {

std::atomic<PatternCompiler> installed_compiler{nullptr};

CompiledRegex compiled_from(PatternCheck check, const std::optional<std::string>& text) {
  const PatternCompiler compiler = installed_compiler.load();
  if (!compiler || !text) return nullptr;
  return compiler(check, *text);
}

bool holds_marker(const std::optional<std::string>& text) {
  return text && text_has_marker(*text);
}

}  // namespace

void set_pattern_compiler(PatternCompiler compiler) { installed_compiler.store(compiler); }
PatternCompiler pattern_compiler() { return installed_compiler.load(); }

void rebuild_patterns(Test& test) {
  test.compiled_regex = compiled_from(PatternCheck::Regex, test.regex);
  test.compiled_like = compiled_from(PatternCheck::Like, test.like);
  test.compiled_ilike = compiled_from(PatternCheck::ILike, test.ilike);
  test.compiled_not_regex = compiled_from(PatternCheck::NotRegex, test.not_regex);
  test.compiled_not_like = compiled_from(PatternCheck::NotLike, test.not_like);
  test.compiled_not_ilike = compiled_from(PatternCheck::NotILike, test.not_ilike);
}

void MarkWalker<Test>::collect(Test& v, std::vector<MarkedSlot>& out) {
  const std::size_t before = out.size();
  collect_marked_record(Test::record_info(), &v, out);
  if (out.size() == before) return;
  if (holds_marker(v.regex) || holds_marker(v.like) || holds_marker(v.ilike) ||
      holds_marker(v.not_regex) || holds_marker(v.not_like) || holds_marker(v.not_ilike)) {
    out.push_back(AfterResolution{[](void* record) { rebuild_patterns(*static_cast<Test*>(record)); },
                                  &v});
  }
}

}  // namespace corvane::config
