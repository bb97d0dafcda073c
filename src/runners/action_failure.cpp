#include "runners/action_failure.hpp"

#include "core/log.hpp"
#include "runners/caller_credentials.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

std::string event_name(ActionKind kind) {
  if (kind == ActionKind::Database) return "db error";
  for (const auto& row : dispatch_table())
    if (row.kind == kind) return std::string(row.field) + " error";
  return "action error";
}

}  // namespace

ActionSite action_site(const ActionRun& record, const RunContext& run) {
  ActionSite site{run.config_name(), run.interface_name, {}, {}, run.input.get()};
  if (record.name) site.name = *record.name;
  if (record.action && record.action->input) site.input = *record.action->input;
  return site;
}

std::string joined_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& error : errors) out += (out.empty() ? "" : "; ") + error;
  return out;
}

std::string failure_cause(const ActionRun& record) {
  std::string out = record.errors ? joined_errors(*record.errors) : std::string();
  if (out.empty() && record.error) out = *record.error;
  return out;
}

void log_action_failure(ActionKind kind, const ActionSite& site, std::string_view told) {
  const std::string message = event_name(kind);
  const std::string cause = redact_credentials(told, site.caller);
  switch (kind) {
    case ActionKind::Database:
      CORVANE_ERROR(kTarget, message, {"config", site.config}, {"input", site.input},
                    {"name", site.name}, {"error", cause});
      return;
    case ActionKind::Email:
      CORVANE_ERROR(kTarget, message, {"config", site.config}, {"name", site.name},
                    {"error", cause});
      return;
    default:
      CORVANE_ERROR(kTarget, message, {"config", site.config}, {"interface", site.interface},
                    {"name", site.name}, {"error", cause});
  }
}

void log_failed_attempt(ActionKind kind, const Attempt& attempt) {
  if (!attempt.record.failed()) return;
  log_action_failure(kind, action_site(attempt.record, attempt.run), failure_cause(attempt.record));
}

}  // namespace corvane::runners
