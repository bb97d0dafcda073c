#pragma once
// The one compiler of assertion patterns, in the form the configuration's pattern seam takes:
// the plan compiler and value resolution fill the same compiled slots the checks would compile
// themselves, Unicode classes included.

#include <string>

#include "config/types/test.hpp"

namespace corvane::assertions {

// `regex` and `not_regex` as written, the LIKE forms through their anchored translation; null
// when the pattern does not compile (the check then reports it).
config::CompiledRegex compile_check_pattern(config::PatternCheck check, const std::string& text);

}  // namespace corvane::assertions
