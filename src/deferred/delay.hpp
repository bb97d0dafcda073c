#pragma once
// The delay action: a short delay is slept inside the run's task; one longer than
// CORVANE__MAX_DELAY_SECS (`runners::max_delay_secs`) suspends the run into the durable run store,
// up to 365 days, and is refused when there is no store rather than shortened.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/duration_text.hpp"
#include "runners/run_context.hpp"

namespace corvane::deferred {

// The longest suspension: 365 days.
inline constexpr std::uint64_t kSuspendCeilingSecs = 31'536'000;

// The answer of a slept delay: {"delayed_ms": whole milliseconds}.
boost::json::value delayed_answer(TextDuration d);

// A delay slept in process (its answer), or a suspension for whole seconds.
struct DelayInProcess {
  boost::json::value answer;
};
struct DelaySuspend {
  std::uint64_t seconds = 0;
};
using DelayPlan = std::variant<DelayInProcess, DelaySuspend>;

// The delay value (a duration text or whole milliseconds, `parse_delay`) against the in-process
// limit `max_secs` and whether a durable run store exists.
std::expected<DelayPlan, std::string> plan_delay(const boost::json::value& value,
                                                 std::uint64_t max_secs, bool store_available);

// Plans the delay with the current limit and store, and sleeps it when it is short: the slept
// answer (`DelayInProcess`) or the suspension.
boost::asio::awaitable<std::expected<DelayPlan, std::string>> run_delay_action(
    boost::json::value value, bool store_available);

// The dispatch row of `delay`: a slept delay's answer becomes the action's data; a suspension of n
// seconds makes {"deferred_secs": n} its data and suspends the run.
boost::asio::awaitable<void> delay_kind(runners::Attempt& attempt);

}  // namespace corvane::deferred
