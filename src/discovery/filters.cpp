/*
 * Decides which discovered members stay, by searching RE2 patterns in their fields.
 * apply_discover_filters tests every member against the include and then the exclude filter, and
 * filter_matches joins the patterns of one filter with "and". A pattern that cannot be used counts
 * as no match, so in include it drops every member and in exclude it drops none.
 */
#include "discovery/filters.hpp"

#include <array>
#include <optional>
#include <string>

#include <re2/re2.h>

#include "core/log.hpp"

namespace corvane::discovery {

namespace {

constexpr std::string_view kTarget = "corvane_discovery";
// Given to RE2 as its memory budget in bytes, and printed in the error when a pattern exceeds it.
constexpr std::int64_t kProgramLimit = 10 * 1024 * 1024;
constexpr int kNestLimit = 250;

// The deepest nesting of groups and classes, read before compiling so that a deep pattern is
// refused by the same limit whatever the engine's own parser allows.
int nesting_depth(std::string_view pattern) {
  // For "(a(b[c]))" the two groups reach depth 2 and the class inside counts one more, giving 3.
  int depth = 0, deepest = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    // Inside a class a parenthesis is a plain character, so "[(]" counts 1, not 2.
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      deepest = std::max(deepest, depth + 1);
    } else if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Searches the pattern anywhere in the text; a pattern that does not compile logs one error
// event and matches nothing.
bool search(const std::string& pattern, const std::string& text) {
  std::string error;
  if (nesting_depth(pattern) > kNestLimit) {
    error = "exceed the maximum number of nested parentheses/brackets (" +
            std::to_string(kNestLimit) + ")";
  } else {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(kProgramLimit);
    RE2 re(pattern, options);
    if (re.ok()) return RE2::PartialMatch(text, re);
    error = re.error_code() == RE2::ErrorPatternTooLarge
                ? "Compiled regex exceeds size limit of " + std::to_string(kProgramLimit) +
                      " bytes."
                : re.error();
  }
  CORVANE_ERROR(kTarget, "invalid discover filter regex \u2014 treating as no match",
                {"pattern", std::string_view(pattern)}, {"error", std::string_view(error)});
  return false;
}

}  // namespace

bool filter_matches(const DiscoveredMember& member, const config::DiscoverFilter& filter) {
  // The name is a plain string rather than an optional, so its null field pointer stands for
  // member.name below.
  const std::array<std::pair<const std::optional<std::string>*, const std::optional<std::string>*>, 3>
      keys{{{&filter.name, nullptr}, {&filter.image, &member.image},
            {&filter.namespace_, &member.namespace_}}};
  bool any = false;
  for (const auto& [pattern, field] : keys) {
    if (!*pattern) continue;
    any = true;
    const std::string* text = field == nullptr ? &member.name : (*field ? &**field : nullptr);
    // A member without the field fails the whole filter: an image pattern in include drops DNS
    // members, and in exclude it leaves them in.
    if (text == nullptr) return false;
    if (!search(**pattern, *text)) return false;
  }
  return any;
}

std::vector<DiscoveredMember> apply_discover_filters(std::vector<DiscoveredMember> members,
                                                     const config::Discover& block) {
  if (!block.include && !block.exclude) return members;
  std::erase_if(members, [&block](const DiscoveredMember& member) {
    if (block.include && !filter_matches(member, *block.include)) return true;
    return block.exclude && filter_matches(member, *block.exclude);
  });
  return members;
}

}  // namespace corvane::discovery
