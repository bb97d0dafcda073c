#pragma once
// Regular expressions for the jq string builtins (test, split, splits, sub, gsub). Matching runs in
// time linear in the input and without recursion, so a hostile pattern or a long input cannot hang
// or crash the worker that evaluates a filter.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvane::jq {

// A compiled pattern together with the modifiers that steer the match loop, not the compiler.
struct Regex {
  std::shared_ptr<const re2::RE2> compiled;
  bool global = false;      // "g": every match, not only the first
  bool skip_empty = false;  // "n": zero-length matches do not count
};

// Byte offsets of one match in the searched text.
struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One match with its capture groups: `groups[k]` is group k + 1, absent when it took no part.
struct GroupMatch {
  MatchSpan whole;
  std::vector<std::optional<MatchSpan>> groups;
};

// Compiles `pattern` with the jq modifier letters in `flags` (g, i, x, n, s, l, p). Compiled
// patterns are shared between calls and threads. Errors are the jq error texts: "<flags> is not a
// valid modifier string" or "<pattern> (at offset 0) is not a valid regex: <reason>", the reason
// naming constructs that are not supported (backreferences, lookaround, ...).
std::expected<Regex, std::string> compile_regex(std::string_view pattern, std::string_view flags);

// The matches of `rx` in `text`, leftmost first: all of them when `all` or the pattern carries "g",
// else at most one. After a zero-length match the search resumes one character further on, so
// offsets always fall on UTF-8 character boundaries of valid text.
std::vector<MatchSpan> find_matches(const Regex& rx, std::string_view text, bool all);

// The same matches with their capture groups.
std::vector<GroupMatch> find_group_matches(const Regex& rx, std::string_view text, bool all);

// The name of every capture group in order, empty for an unnamed one.
std::vector<std::string> group_names(const Regex& rx);

}  // namespace corvane::jq
