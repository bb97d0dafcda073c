#pragma once
// The plain scan of "a|...|" markers that command output and assertion values use: unlike the
// template engine's reader it neither nests nor looks at what stands before a marker.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// The contents between each "a|" and the next "|", in order; an unclosed marker is not listed.
std::vector<std::string> extract_action_markers(std::string_view text);

// Every backslash-bar pair turned into a bar.
std::string unescape_pipes(std::string_view text);

}  // namespace corvane::text
