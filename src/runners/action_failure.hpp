#pragma once
// The one place where a failed action is told to the operator: every kind's failure, on every
// road that runs actions (the action runner, the fast path, the known answers), is one ERROR
// event with its cause and its times, and an action that fails writes its `error_log`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runners/action_run.hpp"
#include "runners/run_context.hpp"

namespace corvane::runners {

// The names the event of a failed action carries.
struct ActionSite {
  std::string_view config;
  std::string_view interface;
  std::string_view name;   // the action's name, empty when it has none
  std::string_view input;  // the action's `input` setting, empty when it has none
  // The run's input, whose credentials the event leaves out (redact_credentials); none: a run
  // without one.
  const templates::InputData* caller = nullptr;
};

ActionSite action_site(const ActionRun& record, const RunContext& run);

// When the failed work began (wall clock) and how long it ran until it was told.
struct FailureTimes {
  WallTime start;
  WallTime elapsed;
};
FailureTimes times_since(WallTime start);

// The texts joined with "; ".
std::string joined_errors(const std::vector<std::string>& errors);

// The cause of a failed record: its error list joined with "; " (where a kind puts the failure
// text when a configured `error_message` takes `error`), else its error.
std::string failure_cause(const ActionRun& record);

// "{field} error" ("db error" for `database`, "action error" for an action of no kind; target
// corvane_actions::run_actions) with the fields config, interface, name, error (the cause, the
// caller's credentials redacted as its answer redacts them), start_ms (milliseconds since the
// epoch) and elapsed_ms; a database action's event names its `input` in place of the interface
// and an e-mail action's names neither.
void log_action_failure(std::optional<ActionKind> kind, const ActionSite& site,
                        std::string_view cause, const FailureTimes& times);

// The event of an attempt that began at `started`, told once its checks have run: `cause` is
// what failed before them followed by the texts of its failing tests.
void log_failed_attempt(const Attempt& attempt, std::string_view cause, WallTime started);

// The action's `error_log` entries (markers resolved with its settings), each message redacted
// of the caller's credentials as the failure's other log lines are.
void emit_error_log(const config::Action& action, const templates::InputData* caller);

// A visit that ended outside the retry wrapper's finish (its time limit passed or it threw),
// its error already set: the record gets the visit's times since `started`, its failure is told
// and the `error_log` of `resolved` (the settings as the visit resolved them, else the record's)
// is written.
void finish_abandoned_visit(ActionRun& record, const RunContext& run, WallTime started,
                            const config::Action* resolved);

}  // namespace corvane::runners
