/*
 * Turns an action's result into a failure message or nothing: an HTTP response by its status, a
 * command's result by its exit code. Each of the two has an overload taking `legacy`, which holds
 * the rule, and one without it, which runs the rule with false and then drops the message if
 * nothing was declared and the process switch is on. A declared expectation therefore holds
 * whatever the switch says. A message gains a hint when the action's own tests look at the same
 * field.
 */
#include "runners/outcome_rules.hpp"

#include <cstdlib>

#include <boost/json.hpp>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "http_client/status_rule.hpp"
#include "transforms/run_result.hpp"

namespace corvane::runners {

namespace {

// The hint for an action that still asserts on the field itself.
std::string field_note(const std::optional<config::Assert>& block, std::string_view field,
                       std::string_view expect_key, std::string_view value) {
  if (!block || !block->tests) return {};
  for (const auto& test : *block->tests) {
    if (test.action) continue;
    // Either form can name the field: ".status" and "/status" both reduce to "status".
    bool names = (test.value && path_names_field(field, *test.value)) ||
                 (test.pointer && path_names_field(field, *test.pointer));
    if (!names) continue;
    // The first match returns, so the hint appears at most once. `value` is what the run produced:
    // a refused 404 suggests `expect_status: 404`.
    return " — this action also asserts on `" + std::string(field) +
           "`, which no longer decides the outcome; declare `" + std::string(expect_key) + ": " +
           std::string(value) + "` (or `any`) if that is the expectation";
  }
  return {};
}

}  // namespace

bool legacy_outcomes_value(std::optional<std::string_view> value) {
  return env::switch_on_true_or_yes(value);
}

bool legacy_outcomes_enabled() {
  // A local static is initialised once, even with concurrent callers, so the warning is logged at
  // most once and later changes to the variable go unseen.
  static const bool on = [] {
    const bool enabled = legacy_outcomes_value(env::raw_value("CORVANE_LEGACY_OUTCOMES"));
    if (enabled) {
      CORVANE_WARN("corvane_actions",
                   "CORVANE_LEGACY_OUTCOMES is set: an HTTP status and a command exit code do not "
                   "fail their action, as before 1.43. `retry`, `run_when_failed` and "
                   "`http_code_inherit_error` therefore do not see a failing upstream. This switch "
                   "is removed in 2.0 — migrate with `expect_status:` / `expect_exit:`");
    }
    return enabled;
  }();
  return on;
}

bool path_names_field(std::string_view field, std::string_view path) {
  path = text::trim_ascii_whitespace(path);
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // The whole remainder must equal the field: "./status" names it, "body.status" does not.
  return text::equals_ascii_nocase(path, field);
}

std::optional<std::string> status_failure_message(
    const std::optional<config::StatusExpectation>& expect_status,
    const std::optional<config::Assert>& assert_block, const boost::json::value& response) {
  // The switch is only consulted when it could change the answer, so its warning appears only
  // in a process where it mattered.
  auto plain = status_failure_message(expect_status, assert_block, response, false);
  if (plain && !expect_status && legacy_outcomes_enabled()) return std::nullopt;
  return plain;
}

std::optional<std::string> status_failure_message(
    const std::optional<config::StatusExpectation>& expect_status,
    const std::optional<config::Assert>& assert_block, const boost::json::value& response,
    bool legacy) {
  auto refusal = http_client::status_refusal(expect_status, response);
  if (!refusal || (!expect_status && legacy)) return std::nullopt;
  return refusal->message + field_note(assert_block, "status", "expect_status",
                                       std::to_string(refusal->status));
}

std::optional<std::string> exit_failure_message(
    const std::optional<config::ExitExpectation>& expect_exit,
    const std::optional<config::Assert>& assert_block, const boost::json::value& result) {
  auto plain = exit_failure_message(expect_exit, assert_block, result, false);
  // The switch is asked last, as for the status: a refused exit code 3 passes under it only when
  // `expect_exit` is absent.
  if (plain && !expect_exit && legacy_outcomes_enabled()) return std::nullopt;
  return plain;
}

std::optional<std::string> exit_failure_message(
    const std::optional<config::ExitExpectation>& expect_exit,
    const std::optional<config::Assert>& assert_block, const boost::json::value& result,
    bool legacy) {
  const auto* obj = result.if_object();
  if (!obj) return std::nullopt;
  const auto* member = obj->if_contains("exit_code");
  if (!member) return std::nullopt;
  // Boost.JSON may hold an integer as signed or unsigned, so both are read. The bound keeps the
  // cast from overflowing; a larger number, a double or a string gives no message.
  std::int64_t code = 0;
  if (member->is_int64()) {
    code = member->get_int64();
  } else if (member->is_uint64() &&
             member->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    code = static_cast<std::int64_t>(member->get_uint64());
  } else {
    return std::nullopt;
  }
  if (transforms::exit_expectation_matches(expect_exit, code)) return std::nullopt;
  if (!expect_exit && legacy) return std::nullopt;
  std::string text = std::to_string(code);
  std::string note = field_note(assert_block, "exit_code", "expect_exit", text);
  // With no expectation, a refused code 2 reads "command exited 2 (expected 0)", then any hint.
  return "command exited " + text + (expect_exit ? " (outside expect_exit)" : " (expected 0)") +
         note;
}

}  // namespace corvane::runners
