#pragma once
// The include and exclude filters of discovery: regular expressions (RE2, compiled per test)
// searched in a member's name, image and namespace.

#include <vector>

#include "config/types/discover.hpp"
#include "discovery/member.hpp"

namespace corvane::discovery {

// Whether every key the filter sets matches the member; a filter setting no key matches nothing.
bool filter_matches(const DiscoveredMember& member, const config::DiscoverFilter& filter);

// The members that `include` matches (when set) and `exclude` does not (when set), order kept.
std::vector<DiscoveredMember> apply_discover_filters(std::vector<DiscoveredMember> members,
                                                     const config::Discover& block);

}  // namespace corvane::discovery
