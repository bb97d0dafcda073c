#pragma once
// Patterns written for Unicode-aware "\d", "\s" and "\w" translated into RE2 syntax, whose own
// classes are ASCII-only.

#include <string>
#include <string_view>

namespace corvane::template_sources {

// "\d" becomes the decimal digits of every script, "\s" Unicode white space and "\w" letters,
// marks, digits and connector punctuation; "\D", "\S" and "\W" their complements (inside a
// bracketed class they keep their ASCII meaning). The one rewrite of core/regex_classes.hpp.
std::string unicode_pattern(std::string_view pattern);

}  // namespace corvane::template_sources
