#pragma once
// Suspending a run into the durable run store and taking it up again: the `DeferredRun` record
// built from the run's records (every action's state and the run input), the park through the
// `DeferredRunStore` seam, and the restore step of a resumed run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "records/deferred_run.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

using records::DeferredAction;
using records::DeferredRun;

DeferredAction to_deferred_action(const ActionRun& record);

// CORVANE__MAX_DEFERRED_RUNS: trimmed unsigned decimal (leading "+" allowed), else 100000.
// The environment's value is read once, at the first park.
std::uint64_t max_deferred_runs_from(std::optional<std::string_view> value);

// The record a park stores: a fresh run_uuid, the run's organisation (`run_organization`),
// environment, configuration and interface, the first suspending action's wait, the first
// callback wait's token (in the clear: the store hashes it) and action, the run input and every
// action's state.
DeferredRun deferred_run_record(const RecordList& records, const RunContext& run);

struct SuspendOutcome {
  std::uint16_t status = 202;
  boost::json::value data;
  std::optional<std::vector<std::string>> errors;
};

// Parks the run in the durable run store and answers 202 {"deferred":true,"run_uuid",
// "resume_in_secs"}, or 500 with the reason.
boost::asio::awaitable<SuspendOutcome> suspend_run(const RecordList& records,
                                                   const RunContext& run);

// Restores saved states into fresh records by name; returns how many were restored.
std::size_t restore_saved_actions(RecordList& records, const std::vector<DeferredAction>& saved,
                                  std::string_view interface_name);

}  // namespace corvane::runners
