#pragma once
// The arithmetic of the retry wrapper: which failed attempts may be repeated and how long to wait
// before the next one (server-given `retry-after`, exponential backoff, cap and jitter).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "config/types/action.hpp"
#include "config/types/retry.hpp"

namespace corvane::runners {

// CORVANE__MAX_DELAY_SECS read at every call: unset or unreadable 300, 0 gives 1.
std::uint64_t max_delay_secs();
std::uint64_t max_delay_secs_from(std::optional<std::string_view> value);

// False when an `except` entry matches; with `on`, true only when an `on` entry matches; else
// true for 408, 429, 500, 502, 503 and 504.
bool should_retry_status(const config::Retry& policy, std::uint16_t status);

// The wait before the next attempt in milliseconds. `now` reads the wall clock (an HTTP-date
// retry-after is counted from it).
std::int64_t retry_after_delay(const config::Retry& policy, const boost::json::value& data,
                               std::int32_t attempts_made, double random,
                               std::chrono::system_clock::time_point now =
                                   std::chrono::system_clock::now());

bool is_retryable_failure(const config::Retry& policy, const config::Action& action,
                          const boost::json::value& data,
                          std::optional<config::TransportFailure> transport);

// An RFC 2822 date-time (the HTTP-date form included) as a time point, or nothing.
std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text);

}  // namespace corvane::runners
