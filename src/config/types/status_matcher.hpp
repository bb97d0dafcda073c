#pragma once
// Status matchers: the entries that name HTTP statuses (and, in retry lists, transport failures)
// in `expect_status` and in a retry policy's `on` and `except` lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/model/choice.hpp"

namespace corvane::config {

// An exact status code, or a text pattern kept as written ("2xx", "any", "timeout", "404").
struct StatusMatcher : std::variant<std::uint16_t, std::string> {
  using variant::variant;
  static constexpr std::string_view choice_name = "StatusMatcher";
  bool operator==(const StatusMatcher&) const = default;
};

// One matcher, or a list of matchers of which any may match.
struct StatusExpectation : std::variant<StatusMatcher, std::vector<StatusMatcher>> {
  using variant::variant;
  static constexpr std::string_view choice_name = "StatusExpectation";
  bool operator==(const StatusExpectation&) const = default;
};

}  // namespace corvane::config
