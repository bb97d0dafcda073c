#pragma once
// Patterns written for Unicode-aware "\d", "\s" and "\w" rewritten into RE2 syntax, whose own
// classes are ASCII-only. One rewrite for every place that compiles a user's pattern.

#include <string>
#include <string_view>

namespace corvane::regex {

// "\d" becomes the decimal digits of every script, "\s" Unicode white space and "\w" letters,
// marks, digits and connector punctuation; "\D", "\S" and "\W" their complements outside a
// bracketed class (inside one they keep their ASCII meaning). A quoted run \Q...\E and POSIX
// classes are copied as they are.
std::string unicode_classes(std::string_view pattern);

// A LIKE pattern as an anchored regular expression: "%" is ".*", "_" is "." and every other
// character literal; prefixed with "(?i)" when case is ignored.
std::string like_to_regex(std::string_view pattern, bool case_insensitive);

}  // namespace corvane::regex
