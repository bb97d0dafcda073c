#include "runners/fast_path.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/join_all.hpp"
#include "core/lane_timeout.hpp"
#include "databases/statement.hpp"
#include "plan/markers.hpp"
#include "runners/action_failure.hpp"
#include "runners/caller_credentials.hpp"
#include "runners/database_kind.hpp"
#include "runners/envelope.hpp"
#include "runners/execute_action.hpp"
#include "runners/fast_edit.hpp"
#include "runners/fast_reply.hpp"
#include "runners/fast_switches.hpp"
#include "runners/flow_kinds.hpp"
#include "runners/kind_metrics.hpp"
#include "runners/retry_wrapper.hpp"
#include "runners/run_actions.hpp"
#include "templates/reference_text.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

using plan::CompiledAction;
namespace op = plan::op;

// The input of an input-based action into the record's data; false declines.
boost::asio::awaitable<bool> take_input(const CompiledAction& c, Attempt& attempt) {
  const templates::InputData& input = *attempt.run.input;
  if (c.input.source != plan::CompiledInput::Source::Path) {
    const auto* data = plan::body_input(c.input, input.body ? &*input.body : nullptr);
    if (data == nullptr) co_return false;
    attempt.record.set_data(*data);
    co_return true;
  }
  // Other references resolve the way the action runner resolves them, from the text it reads.
  const std::string text(templates::action_input_text(*attempt.record.action->input));
  auto taking = take_request_input(attempt, text);
  if (co_await std::move(taking)) co_return true;
  auto resolving = resolve_input_reference(attempt, text);
  co_await std::move(resolving);
  co_return true;
}

// One attempt of a compiled action; nothing declines (before any outside call was made).
boost::asio::awaitable<std::optional<ActionRun>> fast_attempt(const CompiledAction& c,
                                                              const ActionRun& working,
                                                              const RunContext& run,
                                                              std::uint32_t number) {
  ActionRun record = working;
  const auto& services = *run.services;
  Attempt attempt{record, run, number, services.managed(), nullptr};
  const WallTime started = wall_now();
  if (plan::input_based(c)) {
    auto taking = take_input(c, attempt);
    if (!co_await std::move(taking)) co_return std::nullopt;
    // Past the last point where the attempt declines, so the runner never writes it twice.
    emit_action_logs(record.action->pre_log);
    // Compiled steps reshape the data themselves unless a marker's value is wanted that they do
    // not make (the template engine makes it before the executor runs); they leave data that is
    // no object to the executor.
    if (const auto* transforms = std::get_if<op::Transforms>(&c.op);
        transforms && (transforms->makes_its_markers ||
                       !plan::post_transforms_need_interpolation_flag(*c.raw))) {
      boost::json::value value = record.value();
      bool applied = true;
      for (const auto& step : transforms->steps) {
        applied = applied && apply_fast_step(value, step);
      }
      if (applied) {
        record.set_data(std::move(value));
        if (record.failed()) log_failed_attempt(attempt, failure_cause(record), started);
        co_return record;
      }
    }
    if (std::holds_alternative<op::Passthrough>(c.op)) {
      if (record.failed()) log_failed_attempt(attempt, failure_cause(record), started);
      co_return record;
    }
    auto finishing = finish_attempt(attempt, started);
    co_await std::move(finishing);
    co_return record;
  }
  // A connector kind calls the row the action runner calls; a missing service declines, so the
  // action runner gives its own answer for it.
  const auto kind = action_kind(*record.action);
  if (!kind || !services.executor(*kind)) co_return std::nullopt;
  if (*kind == ActionKind::Lookup && !services.run_lookup) co_return std::nullopt;
  emit_action_logs(record.action->pre_log);
  auto calling = services.executor(*kind)(attempt);
  co_await std::move(calling);
  auto finishing = finish_attempt(attempt, started);
  co_await std::move(finishing);
  co_return record;
}

// The action's interpolated settings, or nothing when they do not resolve.
boost::asio::awaitable<std::optional<std::shared_ptr<const config::Action>>> interpolated(
    std::shared_ptr<const config::Action> action, const RunContext& run) {
  const auto& services = *run.services;
  if (!services.interpolate_action || !plan::needs_interpolation(*action)) co_return action;
  auto resolving = services.interpolate_action(action, run);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::nullopt;
  co_return std::move(*resolved);
}

// One visit: the gates, the interpolation and the attempts under the retry policy, as the action
// runner visits an action. Nothing declines.
boost::asio::awaitable<std::optional<ActionRun>> fast_visit(
    const CompiledAction& c, ActionRun record, const RunContext& run,
    std::shared_ptr<const config::Action>& resolved) {
  const WallTime started = wall_now();
  ActionRun working = std::move(record);
  if (working.index != 0) {
    auto gating = apply_action_gates(working, run);
    const GateStep step = co_await std::move(gating);
    if (step == GateStep::Wait) co_return std::nullopt;
    if (step == GateStep::Done) co_return working;
  }
  auto resolving = interpolated(working.action, run);
  auto action = co_await std::move(resolving);
  if (!action) co_return std::nullopt;
  working.action = std::move(*action);
  resolved = working.action;
  const AttemptRunner attempt = [&c](const ActionRun& w, const RunContext& r, std::uint32_t n) {
    return fast_attempt(c, w, r, n);
  };
  auto attempts = attempt_under_retry(std::move(working), run, started, attempt);
  co_return co_await std::move(attempts);
}

// Whether the compiled kind calls outside the process (and may wait on it).
bool calls_outside(const CompiledAction& c) {
  return std::holds_alternative<op::Database>(c.op) || std::holds_alternative<op::Http>(c.op) ||
         std::holds_alternative<op::State>(c.op) || std::holds_alternative<op::Delay>(c.op) ||
         std::holds_alternative<op::Lookup>(c.op);
}

// A visit; one that calls outside the process runs under the action's time limit (its
// `timeout`, else 45 s), which cancels the call it waits on. The run outlives the visit.
boost::asio::awaitable<std::optional<ActionRun>> timed_fast_visit(const CompiledAction& c,
                                                                  const ActionRun& record,
                                                                  const RunContext& run) {
  std::shared_ptr<const config::Action> resolved;
  if (!calls_outside(c)) {
    auto visit = fast_visit(c, record, run, resolved);
    co_return co_await std::move(visit);
  }
  const auto timeout = action_timeout(*record.action);
  const WallTime started = wall_now();
  std::optional<core::GivenUp> given_up;
  auto visit = noting_given_up(fast_visit(c, record, run, resolved), given_up);
  auto limited = core::with_lane_timeout(std::move(visit), timeout.limit);
  auto out = co_await std::move(limited);
  if (out) co_return std::move(*out);
  co_return timed_out_visit(record, timeout, started, run, resolved.get(), given_up);
}

// Whether the last action can be the database tail: its rows go into the reply as text.
bool tail_possible(const FastPathRequest& request, const config::CompiledInterface& plan) {
  if (!request.finished_body_allowed || request.trace_flag || !decode_bytes_enabled()) return false;
  if (request.scope.config->metrics_enabled || request.outer_records) return false;
  return plan.ends_in_query;
}


// The records of the run, one per action, as the runner makes them.
RecordList first_records(const FastPathRequest& request, const config::CompiledInterface& plan) {
  const config::Interface& interface = *request.interface;
  auto config_name = std::make_shared<const std::string>(request.scope.config->name);
  RecordList records;
  records.reserve(plan.actions.size());
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    std::shared_ptr<const config::Action> action =
        i < interface.shared_actions.size() ? interface.shared_actions[i] : plan.actions[i].raw;
    records.push_back(new_run_context(i, std::move(action), config_name, plan.actions[i].name));
  }
  return records;
}

// The run the actions read; the request's further values move into it.
RunContext run_context_of(FastPathRequest& request) {
  return scoped_run_context(request.scope, {.interface = request.interface,
                                            .organization = request.organization,
                                            .input = request.input,
                                            .services = request.services,
                                            .extras = std::move(request.extras),
                                            .marks = request.marks});
}

// Why a run is handed over to the action runner.
constexpr std::string_view kVisitDeclined =
    "an action the fast path cannot carry out here (a condition still waiting, a marker it cannot "
    "resolve, a service it lacks)";
constexpr std::string_view kActionSuspends =
    "an action suspends the run, which the general runner keeps";

// One fast run: its records, the run they read and the responders found so far.
struct FastRun {
  RecordList records;
  RunContext run;
  SharedRecords outer_records;
  std::optional<ActionRun> error_responder;
  std::optional<ActionRun> success_responder;
  // Why the run is handed over, once it is.
  std::string_view hands_over_because;

  // The records as the next actions read them.
  void publish() {
    run.published = publish_records(records, outer_records);
    run.results = std::make_shared<const templates::ActionResults>(results_view(*run.published));
  }
  void find_responders() {
    runners::find_responders(records, error_responder, success_responder);
  }
  // A responder answers: no further wave runs.
  bool responded() const { return error_responder || success_responder; }
};

// The run declined: the runner continues from the records.
FastPathResult handed_over(FastRun& fast, FastPathResult& result) {
  result.continued = std::move(fast.records);
  result.declined_because = fast.hands_over_because;
  return std::move(result);
}

// The visits of one wave, an outcome per action of it. One strand: the visits of a wave
// interleave like one task, as a pass of the runner does; a visit that threw is the runner's to
// report, so it declines.
boost::asio::awaitable<std::vector<std::optional<ActionRun>>> visit_wave(
    const config::CompiledInterface& plan, const std::vector<std::size_t>& wave, FastRun& fast) {
  std::vector<std::optional<ActionRun>> outcomes;
  if (wave.size() == 1) {
    const std::size_t i = wave.front();
    auto visit = timed_fast_visit(plan.actions[i], fast.records[i], fast.run);
    outcomes.push_back(co_await std::move(visit));
    co_return outcomes;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  std::vector<boost::asio::awaitable<std::optional<ActionRun>>> visits;
  visits.reserve(wave.size());
  for (auto i : wave) {
    visits.push_back(timed_fast_visit(plan.actions[i], fast.records[i], fast.run));
  }
  auto join = core::join_all<std::optional<ActionRun>>(strand, std::move(visits));
  auto joined = co_await std::move(join);
  for (std::size_t k = 0; k < wave.size(); ++k) {
    if (joined.failures[k]) joined.results[k].reset();
  }
  co_return std::move(joined.results);
}

// Keeps what the wave ran and decides whether the runner takes over: when a visit declined or
// an action suspends (why; empty when it does not). Whatever ran is kept: the runner continues
// from these records and runs nothing twice.
std::string_view wave_hands_over(const std::vector<std::size_t>& wave,
                                 std::vector<std::optional<ActionRun>>& outcomes,
                                 RecordList& records) {
  bool declined = false;
  bool suspending = false;
  for (std::size_t k = 0; k < wave.size(); ++k) {
    if (!outcomes[k]) {
      declined = true;
      continue;
    }
    records[wave[k]] = std::move(*outcomes[k]);
    suspending = suspending || records[wave[k]].suspend_for_secs.has_value();
  }
  if (declined) return kVisitDeclined;
  return suspending ? kActionSuspends : std::string_view();
}

// The first `count` waves, until a responder answers; false when the runner takes over.
boost::asio::awaitable<bool> run_waves(const config::CompiledInterface& plan, std::size_t count,
                                       FastRun& fast) {
  for (std::size_t w = 0; w < count && !fast.responded(); ++w) {
    const auto& wave = plan.waves[w];
    fast.publish();
    auto visiting = visit_wave(plan, wave, fast);
    auto outcomes = co_await std::move(visiting);
    fast.hands_over_because = wave_hands_over(wave, outcomes, fast.records);
    if (!fast.hands_over_because.empty()) co_return false;
    fast.find_responders();
  }
  co_return true;
}

// Whether an action before the tail was skipped or failed: the tail then runs the ordinary way.
bool earlier_went_wrong(const RecordList& records, std::size_t last) {
  bool went_wrong = false;
  for (std::size_t i = 0; i < last; ++i)
    went_wrong = went_wrong || records[i].skipped || records[i].failed();
  return went_wrong;
}

// The statement of the tail, in the run's organization (else the process's default one).
databases::StatementCall tail_statement(const RunContext& run) {
  databases::StatementCall call;
  call.organization = run.organization.text;
  if (call.organization.empty() && run.services->default_org_id)
    call.organization = *run.services->default_org_id;
  call.configuration = run.config;
  call.mode = run.services->run_mode;
  call.markers = run_marker_resolver(run);
  return call;
}

// The reply text: the envelope of the earlier records with the tail's rows written into it.
std::string tail_reply(RecordList& records, const ActionRun& record, WallTime started,
                       std::uint64_t duration_ms, const std::string& rows) {
  const std::size_t last = records.size() - 1;
  RecordList earlier(std::make_move_iterator(records.begin()),
                     std::make_move_iterator(records.begin() + static_cast<long>(last)));
  auto reply =
      build_response_envelope(std::move(earlier), std::nullopt, std::nullopt, std::nullopt);
  static const boost::json::object no_entries;
  const auto* entries = reply.envelope.if_object();
  TailEntry entry;
  entry.name = *record.name;
  entry.time_ms = static_cast<std::int64_t>(duration_ms);
  entry.time_start_ms = static_cast<std::int64_t>(whole_millis(started));
  entry.hide_metrics = record.action->hide_metrics.value_or(false);
  entry.show_data = !(record.action->hide_data_on_empty.value_or(false) && rows == "[]");
  entry.rows = rows;
  return write_fast_reply(entries ? *entries : no_entries, entry);
}

// A statement that failed: recorded as the runner's database row records it, never re-run.
void record_failed_statement(Attempt& attempt, std::uint64_t duration_ms,
                             const std::string& error, const FailureTimes& times) {
  ActionRun& record = attempt.record;
  record_action_duration(attempt, "corvane_db_action_duration_ms", false, duration_ms);
  record.errors = std::vector<std::string>{error};
  log_action_failure(ActionKind::Database, action_site(record, attempt.run), error, times);
}

// How the tail's query ended: the reply written, the action finished (failed or timed out), to
// be visited the ordinary way (no text: a document database; nothing ran yet), or handed over.
struct TailQuery {
  enum class End { Answered, Finished, Visit, HandOver } end;
  std::optional<ActionRun> finished;
};

// The tail's query under the action's time limit; its rows, as the database layer writes them,
// complete the reply.
boost::asio::awaitable<TailQuery> query_tail(FastRun& fast, FastPathResult& result) {
  using End = TailQuery::End;
  ActionRun record = fast.records.back();
  const WallTime started = wall_now();
  auto resolving = interpolated(record.action, fast.run);
  auto action = co_await std::move(resolving);
  if (!action) co_return TailQuery{End::HandOver, std::nullopt};
  record.action = std::move(*action);
  const auto timeout = action_timeout(*record.action);
  databases::StatementCall call = tail_statement(fast.run);
  std::optional<core::GivenUp> given_up;
  auto querying =
      noting_given_up(databases::execute_db_query(std::move(call), *record.action), given_up);
  auto limited = core::with_lane_timeout(std::move(querying), timeout.limit);
  auto outcome = co_await std::move(limited);
  const WallTime ended = wall_now();
  const std::uint64_t duration_ms = whole_millis(wall_between(started, ended));
  Attempt attempt{record, fast.run, 1, fast.run.services->managed(), nullptr};
  if (outcome && *outcome && !**outcome) co_return TailQuery{End::Visit, std::nullopt};
  if (outcome && *outcome) {
    record_action_duration(attempt, "corvane_db_action_duration_ms", true, duration_ms);
    result.finished_body = tail_reply(fast.records, record, started, duration_ms, ***outcome);
    co_return TailQuery{End::Answered, std::nullopt};
  }
  const FailureTimes times{started, wall_between(started, ended)};
  if (!outcome) {
    record.error = action_timeout_error(timeout, given_up);
    log_action_failure(ActionKind::Database, action_site(record, fast.run), *record.error, times);
  } else {
    record_failed_statement(attempt, duration_ms, (*outcome).error(), times);
  }
  record.attempts = 1;
  record.completed = true;
  record.started_at = started;
  record.ended_at = ended;
  record.duration = wall_between(started, ended);
  co_return TailQuery{End::Finished, std::move(record)};
}

// The last action as the database tail, or visited the ordinary way when an earlier action went
// wrong or the database gives no text. Its end: answered, ran (the envelope follows), or handed
// over.
enum class TailEnd { Answered, Ran, HandOver };
boost::asio::awaitable<TailEnd> run_tail(const config::CompiledInterface& plan, FastRun& fast,
                                         FastPathResult& result) {
  fast.publish();
  const std::size_t last = fast.records.size() - 1;
  std::optional<ActionRun> finished;
  if (!earlier_went_wrong(fast.records, last)) {
    auto querying = query_tail(fast, result);
    TailQuery query = co_await std::move(querying);
    if (query.end == TailQuery::End::HandOver) {
      fast.hands_over_because = kVisitDeclined;
      co_return TailEnd::HandOver;
    }
    if (query.end == TailQuery::End::Answered) co_return TailEnd::Answered;
    finished = std::move(query.finished);
  }
  if (!finished) {
    auto visit = timed_fast_visit(plan.actions[last], fast.records[last], fast.run);
    finished = co_await std::move(visit);
    if (!finished) {
      fast.hands_over_because = kVisitDeclined;
      co_return TailEnd::HandOver;
    }
    if (finished->suspend_for_secs) {
      fast.records[last] = std::move(*finished);
      fast.hands_over_because = kActionSuspends;
      co_return TailEnd::HandOver;
    }
  }
  fast.records[last] = std::move(*finished);
  fast.find_responders();
  co_return TailEnd::Ran;
}

// The runner's answer over the records: the responders' own responses, then the envelope.
boost::asio::awaitable<RunOutcome> answer(FastRun& fast) {
  std::optional<std::vector<std::string>> errors;
  if (fast.responded()) {
    fast.publish();
    auto own = resolve_own_responses(fast.error_responder, fast.success_responder, fast.run);
    auto failed = co_await std::move(own);
    if (!failed.empty()) errors = std::move(failed);
  }
  const auto credentials = caller_credentials(fast.run.input.get());
  redact_failed_records(fast.records, credentials);
  redact_credentials(errors, credentials);
  auto reply = build_response_envelope(std::move(fast.records), std::nullopt,
                                       std::move(fast.error_responder),
                                       std::move(fast.success_responder));
  if (errors) reply.status = 500;
  redact_failure_envelope(reply, credentials);
  co_return reply_outcome(std::move(reply), std::move(errors));
}

}  // namespace

boost::asio::awaitable<FastPathResult> run_fast_path(FastPathRequest request) {
  FastPathResult result;
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
    result.declined_because = "the clock reads before 1970";
    co_return result;
  }
  const config::CompiledInterface& plan = *request.interface->compiled;
  const bool tail = tail_possible(request, plan);
  FastRun fast{first_records(request, plan), run_context_of(request), request.outer_records,
               std::nullopt, std::nullopt};

  auto waves = run_waves(plan, plan.waves.size() - (tail ? 1 : 0), fast);
  if (!co_await std::move(waves)) co_return handed_over(fast, result);
  if (tail && !fast.responded()) {
    auto finishing = run_tail(plan, fast, result);
    const TailEnd end = co_await std::move(finishing);
    if (end == TailEnd::Answered) co_return result;
    if (end == TailEnd::HandOver) co_return handed_over(fast, result);
  }
  auto answering = answer(fast);
  result.outcome = co_await std::move(answering);
  co_return result;
}

}  // namespace corvane::runners
