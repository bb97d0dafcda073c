#pragma once
// One visit of the runner to one action: its gates, its interpolated settings, then its attempts
// under the `retry` policy, waiting in process or asking the runner to suspend the run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runners/run_context.hpp"

namespace corvane::runners {

// Both references must outlive the visit. `resolved`, when given, receives the action's settings
// once they are resolved, for the visit's time limit to tell the failure of a visit it abandons.
boost::asio::awaitable<ActionRun> run_action_with_retry(
    const ActionRun& record, const RunContext& run,
    std::shared_ptr<const config::Action>* resolved = nullptr);

// The gates of an action other than the first, in the runner's order (`depends_on`, the lookup
// reference, the simple `conditional_input`, `run_when_succeeded`, `run_when_failed`,
// `run_on_assertion`). Done: the gate completed `working` (skipped or refused).
enum class GateStep { Run, Wait, Done };
boost::asio::awaitable<GateStep> apply_action_gates(ActionRun& working, const RunContext& run);

// One attempt of an interpolated action; nothing gives the attempt (and the visit) up. None:
// the attempt is `execute_action`.
using AttemptRunner = std::function<boost::asio::awaitable<std::optional<ActionRun>>(
    const ActionRun& working, const RunContext& run, std::uint32_t number)>;

// The attempts of an interpolated action under its `retry` policy: waits in process up to
// CORVANE__MAX_DELAY_SECS in total, then asks for the run's suspension (with a run store) or fails.
// The record comes back completed with its timings from `started`; nothing when an attempt gave up.
// Both references must outlive the call.
boost::asio::awaitable<std::optional<ActionRun>> attempt_under_retry(
    ActionRun working, const RunContext& attempt_run, WallTime started,
    const AttemptRunner& attempt);

// The position in `list` of the earlier action that the `lookup` reference names, if any.
std::optional<std::size_t> lookup_reference_index(const config::Action& action,
                                                  std::uint64_t index, const RecordList& list);

}  // namespace corvane::runners
