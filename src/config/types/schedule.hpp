#pragma once
// The cron schedule of an interface, with the checks its cron expression and time zone pass while
// they are read (the scheduler relies on both).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/record.hpp"

namespace corvane::config {

// The cron check: `text` trimmed of Unicode white space must hold exactly five fields (minute
// first) that the cron parser accepts once a seconds field of 0 is put in front. Gives the trimmed
// text, inner white space as written, or the message:
// "Cron expression must be 5 fields (minute-level granularity). Got {n} fields: '{trimmed}'" or
// "Invalid cron expression '{trimmed}': {the parser's description}".
std::expected<std::string, std::string> check_schedule_cron(std::string_view text);

// The time-zone check: `text` trimmed of Unicode white space; nothing left gives none, otherwise
// it must be a zone or link name of the IANA database, exactly as spelled, and is kept trimmed.
// The message: "Invalid timezone '{trimmed}'. Use an IANA timezone name like 'UTC' or
// 'America/New_York'."
std::expected<std::optional<std::string>, std::string> check_schedule_timezone(
    std::string_view text);

// Field readers of `cron` (a text, then the cron check) and `timezone` (null gives none; a text,
// then the time-zone check). A failed check is the reading error of the field's value.
Status read_schedule_cron(Deserializer& d, std::string& out);
Status read_schedule_timezone(Deserializer& d, std::optional<std::string>& out);

// The retry settings tell absent (their default) from null (none): a null stays none.
#define SCHEDULE_FIELDS(F)                                                                         \
  F(std::string, cron, .reader(read_schedule_cron))                                                \
  F(bool, enabled, )                                                                               \
  F(std::optional<std::int32_t>, max_attempts, .default_value(1).schema_default())                 \
  F(std::optional<std::int32_t>, retry_backoff_seconds, .default_value(60).schema_default())       \
  F(std::optional<double>, retry_backoff_multiplier, .default_value(2.0).schema_default())         \
  F(std::optional<std::int32_t>, max_backoff_seconds, .default_value(3600).schema_default())       \
  F(std::optional<std::string>, timezone, .none_when_short().reader(read_schedule_timezone)        \
    .schema_default("null"))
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
