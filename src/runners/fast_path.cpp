#include "runners/fast_path.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "core/join_all.hpp"
#include "core/log.hpp"
#include "core/lane_timeout.hpp"
#include "databases/statement.hpp"
#include "plan/markers.hpp"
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

constexpr std::string_view kTarget = "corvane_actions::run_actions";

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
  if (plan::input_based(c)) {
    auto taking = take_input(c, attempt);
    if (!co_await std::move(taking)) co_return std::nullopt;
    // Compiled steps reshape the data themselves unless a marker's value is wanted, which the
    // template engine makes before the executor runs; they leave data that is no object to it.
    if (const auto* transforms = std::get_if<op::Transforms>(&c.op);
        transforms && !plan::post_transforms_need_interpolation_flag(*c.raw)) {
      boost::json::value value = record.value();
      bool applied = true;
      for (const auto& step : transforms->steps) {
        applied = applied && apply_fast_step(value, step);
      }
      if (applied) {
        record.set_data(std::move(value));
        co_return record;
      }
    }
    if (std::holds_alternative<op::Passthrough>(c.op)) co_return record;
    auto finishing = finish_attempt(attempt);
    co_await std::move(finishing);
    co_return record;
  }
  // A connector kind calls the row the action runner calls; a missing service declines, so the
  // action runner gives its own answer for it.
  const auto kind = action_kind(*record.action);
  if (!kind || !services.executor(*kind)) co_return std::nullopt;
  if (*kind == ActionKind::Lookup && !services.run_lookup) co_return std::nullopt;
  auto calling = services.executor(*kind)(attempt);
  co_await std::move(calling);
  auto finishing = finish_attempt(attempt);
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
boost::asio::awaitable<std::optional<ActionRun>> fast_visit(const CompiledAction& c,
                                                            ActionRun record,
                                                            const RunContext& run) {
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
  if (!calls_outside(c)) {
    auto visit = fast_visit(c, record, run);
    co_return co_await std::move(visit);
  }
  const auto timeout = action_timeout(*record.action);
  const WallTime started = wall_now();
  auto visit = fast_visit(c, record, run);
  auto limited = core::with_lane_timeout(std::move(visit), timeout.limit);
  auto out = co_await std::move(limited);
  if (out) co_return std::move(*out);
  co_return timed_out_visit(record, timeout, started);
}

bool responders_possible(const config::Interface& interface) {
  for (const auto& a : interface.actions)
    if (a.response_on_error || a.response_on_success) return true;
  return false;
}

// Whether the plan ends in a plain query that can be the database tail.
bool ends_in_tail_query(const config::Interface& interface, const config::CompiledInterface& plan) {
  if (responders_possible(interface)) return false;
  if (plan.waves.empty() || plan.waves.back().size() != 1) return false;
  if (plan.waves.back().front() + 1 != plan.actions.size()) return false;
  const CompiledAction& last = plan.actions.back();
  if (last.hide_data_on_success || !std::holds_alternative<op::Database>(last.op)) return false;
  const config::Action& a = *last.raw;
  return !a.run_on_assertion && !a.run_when_failed && !a.depends_on && !a.assert_ &&
         !a.post_transforms && !a.retry && !a.only_new && a.query;
}

// Whether the last action can be the database tail: its rows go into the reply as text.
bool tail_possible(const FastPathRequest& request, const config::CompiledInterface& plan) {
  if (!request.finished_body_allowed || request.trace_flag || !decode_bytes_enabled()) return false;
  if (request.config->metrics_enabled || request.outer_records) return false;
  return ends_in_tail_query(*request.interface, plan);
}

}  // namespace

bool one_query_interface(const config::Interface& interface) {
  return interface.compiled && interface.compiled->actions.size() == 1 &&
         ends_in_tail_query(interface, *interface.compiled);
}

boost::asio::awaitable<FastPathResult> run_fast_path(FastPathRequest request) {
  FastPathResult result;
  if (std::chrono::system_clock::now().time_since_epoch().count() < 0) co_return result;
  const config::CompiledInterface& plan = *request.interface->compiled;
  const config::Interface& interface = *request.interface;

  auto config_name = std::make_shared<const std::string>(request.config->name);
  RecordList records;
  records.reserve(plan.actions.size());
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    std::shared_ptr<const config::Action> action =
        i < interface.shared_actions.size() ? interface.shared_actions[i] : plan.actions[i].raw;
    records.push_back(new_run_context(i, std::move(action), config_name, plan.actions[i].name));
  }

  RunContext run;
  run.config = request.config;
  run.interface = request.interface;
  run.interface_name = request.interface_name;
  run.organization_id = request.organization_uuid;
  run.environment = request.environment;
  run.input = request.input;
  run.services = request.services;
  run.extras = std::move(request.extras);
  const auto publish = [&] {
    run.published = publish_records(records, request.outer_records);
    run.results = std::make_shared<const templates::ActionResults>(results_view(*run.published));
  };
  const auto hand_over = [&] {
    result.continued = std::move(records);
    return std::move(result);
  };

  const bool tail = tail_possible(request, plan);
  const std::size_t wave_count = plan.waves.size() - (tail ? 1 : 0);
  std::optional<ActionRun> error_responder;
  std::optional<ActionRun> success_responder;
  auto executor = co_await boost::asio::this_coro::executor;
  bool stopped = false;
  for (std::size_t w = 0; w < wave_count && !stopped; ++w) {
    const auto& wave = plan.waves[w];
    publish();
    std::vector<std::optional<ActionRun>> outcomes;
    if (wave.size() == 1) {
      const std::size_t i = wave.front();
      auto visit = timed_fast_visit(plan.actions[i], records[i], run);
      outcomes.push_back(co_await std::move(visit));
    } else {
      // One strand: the visits of a wave interleave like one task, as a pass of the runner does.
      auto strand = boost::asio::make_strand(executor);
      std::vector<boost::asio::awaitable<std::optional<ActionRun>>> visits;
      visits.reserve(wave.size());
      for (auto i : wave) visits.push_back(timed_fast_visit(plan.actions[i], records[i], run));
      auto join = core::join_all<std::optional<ActionRun>>(strand, std::move(visits));
      auto joined = co_await std::move(join);
      for (std::size_t k = 0; k < wave.size(); ++k) {
        if (joined.failures[k]) {
          // A visit that threw is the runner's to report.
          joined.results[k].reset();
        }
      }
      outcomes = std::move(joined.results);
    }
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
    // Whatever ran is kept: the runner continues from these records and runs nothing twice.
    if (declined || suspending) co_return hand_over();
    find_responders(records, error_responder, success_responder);
    stopped = error_responder || success_responder;
  }

  if (tail && !stopped) {
    publish();
    const std::size_t last = records.size() - 1;
    bool went_wrong = false;
    for (std::size_t i = 0; i < last; ++i)
      went_wrong = went_wrong || records[i].skipped || records[i].failed();
    std::optional<ActionRun> finished;
    if (!went_wrong) {
      ActionRun record = records[last];
      const WallTime started = wall_now();
      auto resolving = interpolated(record.action, run);
      auto action = co_await std::move(resolving);
      if (!action) co_return hand_over();
      record.action = std::move(*action);
      databases::StatementCall call;
      call.organization = run.organization_id;
      if (call.organization.empty() && run.services->default_org_id)
        call.organization = *run.services->default_org_id;
      call.configuration = run.config;
      call.mode = run.services->run_mode;
      call.markers = run_marker_resolver(run);
      const auto timeout = action_timeout(*record.action);
      auto querying = databases::execute_db_query(std::move(call), *record.action);
      auto limited = core::with_lane_timeout(std::move(querying), timeout.limit);
      auto outcome = co_await std::move(limited);
      const WallTime ended = wall_now();
      const std::uint64_t duration_ms = whole_millis(wall_between(started, ended));
      Attempt attempt{record, run, 1, run.services->managed(), nullptr};
      if (!outcome) {
        record.error = action_timeout_error(timeout);
      } else if (*outcome && **outcome) {
        record_action_duration(attempt, "corvane_db_action_duration_ms", true, duration_ms);
        const std::string& rows = ***outcome;
        RecordList earlier(std::make_move_iterator(records.begin()),
                           std::make_move_iterator(records.begin() + static_cast<long>(last)));
        auto reply = build_response_envelope(std::move(earlier), std::nullopt, std::nullopt,
                                             std::nullopt);
        static const boost::json::object no_entries;
        const auto* entries = reply.envelope.if_object();
        TailEntry entry;
        entry.name = *record.name;
        entry.time_ms = static_cast<std::int64_t>(duration_ms);
        entry.time_start_ms = static_cast<std::int64_t>(whole_millis(started));
        entry.hide_metrics = record.action->hide_metrics.value_or(false);
        entry.show_data = !(record.action->hide_data_on_empty.value_or(false) && rows == "[]");
        entry.rows = rows;
        result.finished_body = write_fast_reply(entries ? *entries : no_entries, entry);
        co_return result;
      } else if (!*outcome) {
        // The statement failed: recorded as the runner's database row records it, never re-run.
        record_action_duration(attempt, "corvane_db_action_duration_ms", false, duration_ms);
        record.errors = std::vector<std::string>{(*outcome).error()};
        const auto& input = record.action->input;
        CORVANE_ERROR(kTarget, "db error", {"config", run.config_name()},
                      {"input", input ? std::string_view(*input) : std::string_view()},
                      {"name", std::string_view(*record.name)},
                      {"error", std::string_view((*outcome).error())});
      }
      if (outcome && *outcome && !**outcome) {
        // No text (a document database): nothing ran yet; the action runs the ordinary way.
      } else {
        record.attempts = 1;
        record.completed = true;
        record.started_at = started;
        record.ended_at = ended;
        record.duration = wall_between(started, ended);
        finished = std::move(record);
      }
    }
    if (!finished) {
      auto visit = timed_fast_visit(plan.actions[last], records[last], run);
      finished = co_await std::move(visit);
      if (!finished) co_return hand_over();
      if (finished->suspend_for_secs) {
        records[last] = std::move(*finished);
        co_return hand_over();
      }
    }
    records[last] = std::move(*finished);
    find_responders(records, error_responder, success_responder);
  }

  std::optional<std::vector<std::string>> errors;
  if (error_responder || success_responder) {
    publish();
    auto own = resolve_own_responses(error_responder, success_responder, run);
    auto failed = co_await std::move(own);
    if (!failed.empty()) errors = std::move(failed);
  }
  auto reply = build_response_envelope(std::move(records), std::nullopt,
                                       std::move(error_responder), std::move(success_responder));
  if (errors) reply.status = 500;
  result.outcome = reply_outcome(std::move(reply), std::move(errors));
  co_return result;
}

}  // namespace corvane::runners
