#pragma once
// The small questions the action runner asks of a retry policy and of assertion paths: whether a
// failed attempt is worth repeating, by status or by kind of transport failure, and whether a test
// path names one of the result's own fields (`status`, `exit_code`).

#include <cstdint>
#include <string_view>

#include "config/types/retry.hpp"
#include "config/types/status_matcher.hpp"

namespace corvane::plan {

// Whether one entry of a retry list names the status ("429", "+429", "5xx", "any").
bool status_matcher_matches(const config::StatusMatcher& matcher, std::uint16_t status);

// Whether a failed attempt with this status is retried: an `except` entry that names it wins,
// then the `on` list decides; without `on`, 408, 429, 500, 502, 503 and 504 are retried.
bool should_retry_status(const config::Retry& retry, std::uint16_t status);

// Whether one entry of a retry list names a transport failure: "any" and "transport" always,
// "timeout" only for a timeout, "connect" only for any other failure; a number never.
bool matches_transport_failure(const config::StatusMatcher& matcher, bool timed_out);

// Whether `path`, trimmed and stripped of leading "." and then leading "/", is `field` (ASCII case
// ignored).
bool path_names_field(std::string_view field, std::string_view path);

}  // namespace corvane::plan
