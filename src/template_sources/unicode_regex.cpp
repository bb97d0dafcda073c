/*
 * Hands the pattern to the core rewrite, with no caching or checks added.
 */
#include "template_sources/unicode_regex.hpp"

#include "core/regex_classes.hpp"

namespace corvane::template_sources {

std::string unicode_pattern(std::string_view pattern) { return regex::unicode_classes(pattern); }

}  // namespace corvane::template_sources
