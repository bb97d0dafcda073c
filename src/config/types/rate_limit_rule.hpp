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

extern const SchemaDocs rate_limit_scope_schema;
template <>
inline const WordEnum word_enum<RateLimitScope>{"RateLimitScope", {"ip"}, &rate_limit_scope_schema};

// `window` stays text: where the rule is applied a text that is no duration counts as 60 seconds.
#define RATE_LIMIT_RULE_FIELDS(F)                                                                  \
  F(std::optional<RateLimitScope>, per, .omit_when_absent())                                       \
  F(std::uint64_t, requests, )                                                                     \
  F(std::optional<std::string>, window, .omit_when_absent())                                       \
  F(std::optional<std::uint64_t>, burst, .omit_when_absent())
struct RateLimitRule {
  CORVANE_RECORD_FIELDS(RATE_LIMIT_RULE_FIELDS)
  bool operator==(const RateLimitRule&) const = default;
};

}  // namespace corvane::config
