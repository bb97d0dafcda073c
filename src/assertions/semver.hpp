#pragma once
// Semantic versions (2.0.0) and version requirements of comma-separated comparators.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::assertions {

// Whether the version satisfies the requirement; the error says which of the two did not read
// and why ("invalid semver version '...': ..." or "invalid semver requirement '...': ...").
struct SemverError {
  bool in_version = true;
  std::string reason;
};
std::expected<bool, SemverError> semver_satisfies(std::string_view version,
                                                  std::string_view requirement);

}  // namespace corvane::assertions
