/*
 * Forwards the pattern unchanged to the regex module, so both namespaces share one implementation.
 */
#include <string>
#include <string_view>

#include "assertions/compare_helpers.hpp"
#include "core/regex_classes.hpp"

namespace corvane::assertions {

std::string unicode_classes(std::string_view pattern) { return regex::unicode_classes(pattern); }

}  // namespace corvane::assertions
