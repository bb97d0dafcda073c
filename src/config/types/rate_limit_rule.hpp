#pragma once
// The per-source request rate limit of a network policy.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

// What requests are bucketed by.
enum class RateLimitScope { Ip };

template <>
inline const WordEnum word_enum<RateLimitScope>{"RateLimitScope", {"ip"}};

// `window` stays text: where the rule is applied a text that is no duration counts as 60 seconds.
#define RATE_LIMIT_RULE_FIELDS(F)                                                                  \
  F(std::optional<RateLimitScope>, per, .omit_when_absent()                                        \
    .doc("What one client is; by IP address"))                                                     \
  F(std::uint64_t, requests, .doc("Requests allowed per window"))                                  \
  F(std::optional<std::string>, window, .omit_when_absent()                                        \
    .doc("Length of the window, such as 60s"))                                                     \
  F(std::optional<std::uint64_t>, burst, .omit_when_absent()                                       \
    .doc("Short-term allowance above requests"))
struct RateLimitRule {
  CORVANE_RECORD_FIELDS(RATE_LIMIT_RULE_FIELDS)
  bool operator==(const RateLimitRule&) const = default;
};

}  // namespace corvane::config
