/*
 * Turns a failed action into log output from its record, its run and its times. log_failed_attempt
 * and finish_abandoned_visit both build an ActionSite and end in log_action_failure, which redacts
 * the cause and chooses the event's fields by kind. finish_abandoned_visit also closes the record
 * first and writes the error_log afterwards, while log_failed_attempt only logs the event.
 */
#include "runners/action_failure.hpp"

#include "core/log.hpp"
#include "core/log_setup.hpp"
#include "runners/caller_credentials.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

// Database is tested ahead of the table, so its event reads "db error" whatever field name a row
// may give it.
std::string event_name(std::optional<ActionKind> kind) {
  if (kind == ActionKind::Database) return "db error";
  for (const auto& row : dispatch_table())
    if (row.kind == kind) return std::string(row.field) + " error";
  return "action error";
}

}  // namespace

ActionSite action_site(const ActionRun& record, const RunContext& run) {
  // The site's texts are views, so the record and the run must outlive it. The interface stays the
  // run's, while name and input stay empty unless the record and its action set them.
  ActionSite site{run.config_name(), run.interface_name, {}, {}, run.input.get()};
  if (record.name) site.name = *record.name;
  if (record.action && record.action->input) site.input = *record.action->input;
  return site;
}

FailureTimes times_since(WallTime start) { return {start, wall_between(start, wall_now())}; }

std::string joined_errors(const std::vector<std::string>& errors) {
  std::string out;
  // The separator depends on the text so far, not on the position: "a", "", "b" gives "a; ; b",
  // but a leading empty text adds nothing, so "", "a" gives "a".
  for (const auto& error : errors) out += (out.empty() ? "" : "; ") + error;
  return out;
}

std::string failure_cause(const ActionRun& record) {
  std::string out = record.errors ? joined_errors(*record.errors) : std::string();
  // The fallback also applies when the list exists but joins to an empty text, as an empty list
  // does.
  if (out.empty() && record.error) out = *record.error;
  return out;
}

void log_action_failure(std::optional<ActionKind> kind, const ActionSite& site,
                        std::string_view told, const FailureTimes& times) {
  const std::string message = event_name(kind);
  // Redacted once ahead of the branches, so the event of every kind carries the same cleaned
  // cause.
  const std::string cause = redact_credentials(told, site.caller);
  // Fractions of a millisecond are cut off, not rounded: 2 s and 345,678,901 ns gives 2345.
  const std::uint64_t start_ms = whole_millis(times.start);
  const std::uint64_t elapsed_ms = whole_millis(times.elapsed);
  if (kind == ActionKind::Database) {
    CORVANE_ERROR(kTarget, message, {"config", site.config}, {"input", site.input},
                  {"name", site.name}, {"error", cause}, {"start_ms", start_ms},
                  {"elapsed_ms", elapsed_ms});
  } else if (kind == ActionKind::Email) {
    CORVANE_ERROR(kTarget, message, {"config", site.config}, {"name", site.name},
                  {"error", cause}, {"start_ms", start_ms}, {"elapsed_ms", elapsed_ms});
  } else {
    CORVANE_ERROR(kTarget, message, {"config", site.config}, {"interface", site.interface},
                  {"name", site.name}, {"error", cause}, {"start_ms", start_ms},
                  {"elapsed_ms", elapsed_ms});
  }
}

void log_failed_attempt(const Attempt& attempt, std::string_view cause, WallTime started) {
  // The record must hold an action here, since its kind is read through the pointer; action_site
  // alone also accepts a record without one.
  const ActionRun& record = attempt.record;
  log_action_failure(action_kind(*record.action), action_site(record, attempt.run), cause,
                     times_since(started));
}

void emit_error_log(const config::Action& action, const templates::InputData* caller) {
  if (!action.error_log || action.error_log->empty()) return;
  const auto& entries = *action.error_log;
  // The credentials are gathered once for all entries instead of being read from the headers again
  // for each message.
  const auto credentials = caller_credentials(caller);
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(redact_credentials(entry.msg, credentials));
  std::vector<log::LogMessageItem> items;
  items.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) items.push_back({texts[i], entries[i].level});
  log::emit_log_messages(items);
}

void finish_abandoned_visit(ActionRun& record, const RunContext& run, WallTime started,
                            const config::Action* resolved) {
  record.completed = true;
  record.started_at = started;
  record.ended_at = wall_now();
  record.duration = wall_between(started, record.ended_at);
  // Built from the record's own fields, not with times_since, which would read the clock again and
  // let the event's elapsed time differ from the record's duration.
  const FailureTimes times{started, record.duration};
  log_action_failure(action_kind(*record.action), action_site(record, run), failure_cause(record),
                     times);
  emit_error_log(resolved ? *resolved : *record.action, run.input.get());
}

}  // namespace corvane::runners
