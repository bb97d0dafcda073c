#pragma once
// The one place where a failed action is told to the operator: every kind's failure, on every
// road that runs actions (the action runner, the fast path, the known answers), is one ERROR
// event with its cause.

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

// The texts joined with "; ".
std::string joined_errors(const std::vector<std::string>& errors);

// The cause of a failed record: its error list joined with "; " (where a kind puts the failure
// text when a configured `error_message` takes `error`), else its error.
std::string failure_cause(const ActionRun& record);

// "{field} error" ("db error" for `database`; target corvane_actions::run_actions) with the
// fields config, interface, name and error (the cause, the caller's credentials redacted as its
// answer redacts them); a database action's event names its `input` in place of the interface
// and an e-mail action's names neither.
void log_action_failure(ActionKind kind, const ActionSite& site, std::string_view cause);

// The event of an attempt whose kind's executor has just run, when it left its record failed:
// every road that calls an executor tells its failure this way.
void log_failed_attempt(ActionKind kind, const Attempt& attempt);

}  // namespace corvane::runners
