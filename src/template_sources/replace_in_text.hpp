#pragma once
// The find-and-replace step of the value-replacement transform, applied to one string value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::template_sources {

// A plain replacement of every occurrence of `find` by `replacement` (when both are given), then,
// when both `pattern` and `group_values` are given, every capture group of every match replaced
// by the text of its number (group 1 by the first text). Groups without a text, groups that took
// no part in a match and groups nested in a replaced group are left as they are. The only failure
// is "Invalid regex pattern", after which `target` keeps the plain step's result.
std::optional<std::string> replace_in_text(std::string& target,
                                           const std::optional<std::string>& find,
                                           const std::optional<std::string>& replacement,
                                           const std::optional<std::string>& pattern,
                                           const std::optional<std::vector<std::string>>& group_values);

}  // namespace corvane::template_sources
