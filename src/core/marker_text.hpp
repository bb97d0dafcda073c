#pragma once
// The plain scan of "a|...|" markers that command output and assertion values use: unlike the
// template engine's reader it neither nests nor looks at what stands before a marker.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// The contents between each "a|" and the next "|", in order; an unclosed marker is not listed.
std::vector<std::string> extract_action_markers(std::string_view text);

// Where a marker of an expression stands: "a|", "e|" or "i|" at the start of a word, up to and
// including the next "|".
struct MarkerSpan {
  std::size_t begin, end;  // end is one past the closing bar
};

// The marker spans of a text, first first; an unclosed marker ends the list.
std::vector<MarkerSpan> expression_marker_spans(std::string_view text);

// Every backslash-bar pair turned into a bar.
std::string unescape_pipes(std::string_view text);

}  // namespace corvane::text
