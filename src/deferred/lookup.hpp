#pragma once
// The lookup action: fans the items of a list out to runs of the action's nested `actions`, one
// generated interface run per item with the item as request body, at a bounded concurrency and
// under per-item and total time limits, and gathers their answers (a flat array, or `succeeded`
// and `failed` with `lookup_partition`).

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/duration_text.hpp"
#include "runners/run_context.hpp"

namespace corvane::deferred {

struct LookupLimits {
  std::size_t concurrency = 10;
  std::chrono::nanoseconds item{std::chrono::seconds(45)};
  std::optional<TextDuration> total;
};

// `lookup_concurrency` (10 when unset, 0 taken as 1, at most 50 in the managed modes), the item
// limit from `item_timeout` (45 s unless it is a duration text or whole milliseconds) and the total
// limit from `timeout` (none unless it is one of those; the action runner enforces it as the
// action's time limit).
LookupLimits lookup_limits(const config::Action& action, bool managed);

// Whether an item run's data reports a failure: an object one of whose members is an object with
// a non-null `error` or an `errors` that is neither null nor an empty array.
bool result_reports_error(const boost::json::value& data);

// The interface key of item `index` of the lookup action `name` ("cx.lookup.PollAll.0"; "unknown"
// for an unnamed action).
std::string lookup_item_key(const std::optional<std::string>& name, std::size_t index);

// Runs the lookup of `action` (its `lookup` text given apart) inside the calling run: the answer,
// or the message that fails the action.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> run_lookup(
    std::string lookup, config::Action action, const runners::RunContext& run);

}  // namespace corvane::deferred
