#include "runners/retry_wrapper.hpp"

#include <cstdio>
#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "runners/action_failure.hpp"
#include "runners/execute_action.hpp"
#include "runners/gates.hpp"
#include "runners/retry_policy.hpp"
#include "runners/run_owner.hpp"
#include "runners/span_guard.hpp"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

double uniform_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

std::optional<std::uint16_t> condition_code(const config::RunCondition& c) {
  if (const auto* detailed = std::get_if<config::RunOnConfig>(&c)) return detailed->http_code_on_error;
  return std::nullopt;
}

std::optional<std::uint16_t> assert_code(const config::Action& a) {
  return a.assert_ ? a.assert_->http_code_on_error : std::nullopt;
}

enum class GateOutcome { Pass, Wait, Done };

// Applies one gate's verdict to the working record.
GateOutcome apply(const GateVerdict& v, ActionRun& working, std::optional<std::uint16_t> code,
                  bool note_skip) {
  switch (v.kind) {
    case GateVerdict::Kind::Ready: return GateOutcome::Pass;
    case GateVerdict::Kind::NotReady: return GateOutcome::Wait;
    case GateVerdict::Kind::Refused:
      working.completed = true;
      working.error = v.text;
      if (code) working.http_code = code;
      return GateOutcome::Done;
    case GateVerdict::Kind::Skip:
      working.completed = true;
      working.skipped = true;
      if (note_skip) working.message = "skipped: '" + v.text + "' was skipped";
      return GateOutcome::Done;
  }
  return GateOutcome::Pass;
}

}  // namespace

std::optional<std::size_t> lookup_reference_index(const config::Action& action,
                                                  std::uint64_t index, const RecordList& list) {
  if (!action.lookup) return std::nullopt;
  std::string_view text = text::trim_ascii_whitespace(*action.lookup);
  if (text.size() < 3 || !text.starts_with("a|") || !text.ends_with("|")) return std::nullopt;
  std::string_view inner = text.substr(2, text.size() - 3);
  std::string_view piece = text::trim_ascii_whitespace(inner.substr(0, inner.find("::")));
  if (piece.empty()) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& r = list[i];
    if (r.index < index && r.action && r.action->name && *r.action->name == piece) return i;
  }
  return std::nullopt;
}

boost::asio::awaitable<GateStep> apply_action_gates(ActionRun& working, const RunContext& run) {
  const auto& services = *run.services;
  const RecordList& list = *run.published;
  const config::Action& settings = *working.action;
  if (settings.depends_on) {
    auto o = apply(check_depends_on(working, list, *settings.depends_on), working,
                   condition_code(*settings.depends_on), false);
    if (o == GateOutcome::Wait) co_return GateStep::Wait;
    if (o == GateOutcome::Done) co_return GateStep::Done;
  }
  if (auto at = lookup_reference_index(settings, working.index, list))
    if (!list[*at].completed) co_return GateStep::Wait;
  if (settings.conditional_input) {
    if (const auto* simple = std::get_if<std::vector<std::string>>(&*settings.conditional_input)) {
      config::RunCondition as_condition{*simple};
      auto o = apply(check_depends_on(working, list, as_condition), working,
                     assert_code(settings), false);
      if (o == GateOutcome::Wait) co_return GateStep::Wait;
      if (o == GateOutcome::Done) co_return GateStep::Done;
    }
  }
  if (settings.run_when_succeeded) {
    auto o = apply(check_when_succeeded(working, list, *settings.run_when_succeeded), working,
                   condition_code(*settings.run_when_succeeded), true);
    if (o == GateOutcome::Wait) co_return GateStep::Wait;
    if (o == GateOutcome::Done) co_return GateStep::Done;
  }
  if (settings.run_when_failed) {
    auto o = apply(check_when_failed(working, list, *settings.run_when_failed), working,
                   condition_code(*settings.run_when_failed), false);
    if (o == GateOutcome::Wait) co_return GateStep::Wait;
    if (o == GateOutcome::Done) co_return GateStep::Done;
  }
  if (settings.run_on_assertion) {
    config::Assert block = *settings.run_on_assertion;
    bool passed = false;
    std::expected<void, Messages> resolved =
        std::unexpected(Messages{"template engine not available"});
    if (services.interpolate_action_block) {
      auto op = services.interpolate_action_block(block, run);
      resolved = co_await std::move(op);
    }
    if (resolved) {
      static const assertions::AssertServices no_services;
      const auto& assert_services = services.asserts ? *services.asserts : no_services;
      const boost::json::value& data = working.value();
      const Owner owner = run_owner(run);
      auto op = assertions::check_asserts(std::nullopt, std::nullopt, data, block, run.results,
                                          assert_services, owner);
      auto checked = co_await std::move(op);
      passed = checked.has_value();
    }
    if (!passed) {
      working.completed = true;
      working.skipped = true;
      working.message = "skipped: condition not met";
      co_return GateStep::Done;
    }
  }
  co_return GateStep::Run;
}

boost::asio::awaitable<std::optional<ActionRun>> attempt_under_retry(
    ActionRun working, const RunContext& attempt_run, WallTime started,
    const AttemptRunner& attempt) {
  const auto& services = *attempt_run.services;
  const config::Action& action = *working.action;
  config::Retry policy;
  policy.attempts = 1;
  if (action.retry) policy = *action.retry;
  std::int32_t counter = working.attempts;
  bool resumed = counter > 0;
  std::int64_t waited = 0;
  bool suspended = false;
  // The identifier of this action's execution, the idempotency key of its HTTP request, kept
  // across its retries; nothing else reads it, so it is made only where a key is sent.
  if (action.http && action.http->idempotency) working.execution_id = to_string(new_uuid_v4());

  ActionRun result;
  for (;;) {
    const auto number = static_cast<std::uint32_t>(counter) + 1;
    if (attempt) {
      auto op = attempt(working, attempt_run, number);
      auto outcome = co_await std::move(op);
      if (!outcome) co_return std::nullopt;
      result = std::move(*outcome);
    } else {
      auto op = execute_action(working, attempt_run, number);
      result = co_await std::move(op);
    }
    ++counter;
    if (!result.failed()) {
      emit_action_logs(action.success_log);
      result.attempts = counter;
      break;
    }
    if (!is_retryable_failure(policy, action, result.value(), result.transport_failure)) {
      result.attempts = counter;
      if (auto code = assert_code(action)) result.http_code = code;
      CORVANE_TRACE(kTarget, "action failed with a non-retryable outcome, not retrying",
                    {"name", std::string_view(*result.name)}, {"attempts", counter});
      break;
    }
    if (counter >= policy.attempts) {
      result.attempts = counter;
      if (auto code = assert_code(action)) result.http_code = code;
      break;
    }
    std::int64_t delay = retry_after_delay(policy, result.value(), counter, uniform_random());
    CORVANE_TRACE(kTarget, "action failed, attempting retry",
                  {"name", std::string_view(*result.name)}, {"delay", delay});
    auto cap = static_cast<std::int64_t>(std::min<std::uint64_t>(max_delay_secs(), INT64_MAX / 1000)) *
               1000;
    if (!resumed && waited <= cap && delay <= cap - waited) {
      CORVANE_INFO(kTarget, "retry waiting in process rather than suspending",
                   {"name", std::string_view(*result.name)}, {"attempts", counter},
                   {"delay_ms", delay}, {"cap_ms", cap}, {"waited_in_process_ms", waited});
      emit_action_logs(action.retry_log);
      waited += delay;
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, std::chrono::milliseconds(delay));
      auto wait = timer.async_wait(boost::asio::use_awaitable);
      co_await std::move(wait);
      continue;
    }
    result.attempts = counter;
    if (services.has_run_store()) {
      auto secs = static_cast<std::uint64_t>((delay + 999) / 1000);
      result.suspend_for_secs = std::max<std::uint64_t>(secs, 1);
      suspended = true;
      CORVANE_INFO(kTarget, "retry wait is long enough to suspend the run rather than hold it open",
                   {"name", std::string_view(*result.name)}, {"attempts", counter},
                   {"resume_in_secs", *result.suspend_for_secs});
    } else {
      result.error = "this action has retried for longer than the in-process maximum of " +
                     std::to_string(max_delay_secs()) +
                     "s (CORVANE__MAX_DELAY_SECS), and there is no durable run store to suspend "
                     "the run into between attempts. Set CORVANE__DATABASE_URL so the scheduler "
                     "can resume it, or reduce `retry.attempts` / `retry.delay`.";
    }
    break;
  }

  if (action.output_stdout.value_or(false)) {
    std::string line = json::to_text(result.value());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  emit_action_logs(action.post_log);
  // A failure the run keeps (the record completes now; a suspended one is tried again later).
  if (!suspended && result.failed()) emit_error_log(action, attempt_run.input.get());
  result.started_at = started;
  result.ended_at = wall_now();
  result.duration = wall_between(result.started_at, result.ended_at);
  result.completed = true;
  if (suspended) result.completed = false;
  co_return result;
}

boost::asio::awaitable<ActionRun> run_action_with_retry(
    const ActionRun& record, const RunContext& run,
    std::shared_ptr<const config::Action>* resolved) {
  if (record.completed) co_return record;
  ActionRun working = record;
  WallTime started = wall_now();
  const auto& services = *run.services;

  if (working.index != 0) {
    auto gating = apply_action_gates(working, run);
    const GateStep step = co_await std::move(gating);
    if (step == GateStep::Wait) co_return record;
    if (step == GateStep::Done) co_return working;
  }

  if (services.interpolate_action) {
    auto op = services.interpolate_action(working.action, run);
    auto interpolated = co_await std::move(op);
    if (interpolated) {
      working.action = std::move(*interpolated);
      if (resolved) *resolved = working.action;
    } else {
      working.errors = std::move(interpolated.error());
    }
  }
  SpanGuard span(child_span(*working.name, run.trace));
  const RunUnderSpan under(run, span.span());
  const RunContext& attempt_run = under.get();

  static const AttemptRunner executed;  // each attempt is execute_action itself
  auto attempts = attempt_under_retry(std::move(working), attempt_run, started, executed);
  auto finished = co_await std::move(attempts);
  ActionRun result = std::move(*finished);
  if (result.failed()) {
    span.span().set_status(telemetry::StatusCode::Error, "action failed");
  } else {
    span.span().set_status(telemetry::StatusCode::Ok);
  }
  co_return result;
}

}  // namespace corvane::runners
