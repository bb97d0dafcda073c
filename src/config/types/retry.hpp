#pragma once
// An action's retry policy: how often a failed action is tried, how long to wait between tries and
// which failures count. Unset values take their meaning in the action runner's retry wrapper.

#include <cstdint>
#include <optional>
#include <vector>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/types/status_matcher.hpp"

namespace corvane::config {

// Randomisation of the computed backoff: `full` waits a random time up to it, `none` exactly it.
enum class Jitter { Full, None };

extern const SchemaDocs jitter_schema;
template <>
inline const WordEnum word_enum<Jitter>{"Jitter", {"full", "none"}, &jitter_schema};

#define RETRY_FIELDS(F)                                                                            \
  F(std::int32_t, attempts, .example("3"))                                                         \
  F(std::optional<std::int32_t>, delay, .omit_when_absent().example("1000"))                       \
  F(std::optional<bool>, exponential_backoff, .omit_when_absent())                                 \
  F(std::optional<std::vector<StatusMatcher>>, on, .omit_when_absent())                            \
  F(std::optional<std::vector<StatusMatcher>>, except, .omit_when_absent())                        \
  F(std::optional<bool>, respect_retry_after, .omit_when_absent())                                 \
  F(std::optional<Jitter>, jitter, .omit_when_absent())                                            \
  F(std::optional<std::int64_t>, max_delay, .omit_when_absent())
struct Retry {
  CORVANE_RECORD_FIELDS(RETRY_FIELDS)
  bool operator==(const Retry&) const = default;
};

}  // namespace corvane::config
