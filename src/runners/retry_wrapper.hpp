#pragma once
// One visit of the runner to one action: its gates, its interpolated settings, then its attempts
// under the `retry` policy, waiting in process or asking the runner to suspend the run.

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

boost::asio::awaitable<ActionRun> run_action_with_retry(ActionRun record, RunContext run);

// The position in `list` of the earlier action that the `lookup` reference names, if any.
std::optional<std::size_t> lookup_reference_index(const config::Action& action,
                                                  std::uint64_t index, const RecordList& list);

}  // namespace corvane::runners
