/*
 * Turns one pattern check and its text into a compiled regex, rewriting the LIKE forms to regex
 * syntax first.
 */
#include "assertions/pattern_compiler.hpp"

#include "assertions/compare_helpers.hpp"

namespace corvane::assertions {

config::CompiledRegex compile_check_pattern(config::PatternCheck check, const std::string& text) {
  using config::PatternCheck;
  const bool like = check == PatternCheck::Like || check == PatternCheck::NotLike ||
                    check == PatternCheck::ILike || check == PatternCheck::NotILike;
  // The ILIKE forms set both flags: they need the translation and also ignore case.
  const bool ignore_case = check == PatternCheck::ILike || check == PatternCheck::NotILike;
  auto compiled = compile_pattern(like ? like_to_regex(text, ignore_case) : text);
  if (!compiled) return nullptr;
  return std::move(*compiled);
}

}  // namespace corvane::assertions
