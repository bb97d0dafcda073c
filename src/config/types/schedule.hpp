#pragma once
// The cron schedule of an interface.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// The retry settings tell absent (their default) from null (none): a null stays none.
#define SCHEDULE_FIELDS(F)                                                         \
  F(std::string, cron, .doc("Cron expression of five fields, minute granularity")) \
  F(bool, enabled, .doc("Whether the schedule is switched on"))                    \
  F(std::optional<std::int32_t>, max_attempts, .default_value(1)                   \
        .doc("Attempts of a scheduled run on failure"))                            \
  F(std::optional<std::int32_t>, retry_backoff_seconds, .default_value(60)         \
        .doc("First back-off between attempts, in seconds"))                       \
  F(std::optional<double>, retry_backoff_multiplier, .default_value(2.0)           \
        .doc("Factor by which the back-off grows"))                                \
  F(std::optional<std::int32_t>, max_backoff_seconds, .default_value(3600)         \
        .doc("Upper bound of the back-off, in seconds"))                           \
  F(std::optional<std::string>, timezone, .none_when_short()                       \
        .doc("IANA time zone the expression is read in; none is UTC"))
struct Schedule {
  CORVANE_RECORD_FIELDS(SCHEDULE_FIELDS)

  // Node targeting of the scheduler: never read from a document.
  std::optional<std::string> run_mode;
  std::optional<std::string> target_node;
  std::optional<std::string> target_region;
  std::optional<std::int32_t> max_concurrency = 1;

  bool operator==(const Schedule&) const = default;
};

}  // namespace corvane::config
