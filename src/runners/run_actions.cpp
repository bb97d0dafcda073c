#include "runners/run_actions.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/duration_text.hpp"
#include "core/join_all.hpp"
#include "core/log.hpp"
#include "core/lane_timeout.hpp"
#include "runners/envelope.hpp"
#include "runners/retry_wrapper.hpp"
#include "runners/span_guard.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

// The visit, its record left in `out`: the deadline's wrapper then carries nothing but the end.
boost::asio::awaitable<void> visit_into(const ActionRun& record, const RunContext& run,
                                        std::optional<ActionRun>& out) {
  auto visit = run_action_with_retry(record, run);
  out.emplace(co_await std::move(visit));
}

// The records and the run outlive the visit: the deadline waits for a cancelled visit to end.
boost::asio::awaitable<ActionRun> timed_action_run(const ActionRun& record, const RunContext& run) {
  auto timeout = action_timeout(*record.action);
  // Only a lookup's total limit reports when its visit began.
  const WallTime started = lookup_total_limit(*record.action) ? wall_now() : WallTime{};
  std::optional<ActionRun> visited;
  auto visit = visit_into(record, run, visited);
  auto op = core::with_lane_timeout(std::move(visit), timeout.limit);
  auto out = co_await std::move(op);
  if (out && visited) co_return std::move(*visited);
  co_return timed_out_visit(record, timeout, started);
}

// A visit that threw keeps its earlier state, completed with the failure.
ActionRun failed_visit(const ActionRun& before, const std::exception_ptr& failure) {
  ActionRun failed = before;
  failed.completed = true;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    failed.error = e.what();
  } catch (...) {
    failed.error = "action failed unexpectedly";
  }
  return failed;
}

// Runs the visits of one pass together and gives their records back by index.
boost::asio::awaitable<std::vector<ActionRun>> run_pass(const RecordList& records,
                                                        const std::vector<std::size_t>& pass,
                                                        const RunContext& run) {
  if (pass.size() == 1) {
    // A lone visit needs no join: it runs in the caller's task.
    std::vector<ActionRun> results;
    std::exception_ptr failure;
    try {
      auto visit = timed_action_run(records[pass[0]], run);
      results.push_back(co_await std::move(visit));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) results.push_back(failed_visit(records[pass[0]], failure));
    co_return results;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // One strand: the visits of a pass interleave like one task instead of running in parallel.
  auto strand = boost::asio::make_strand(executor);
  std::vector<boost::asio::awaitable<ActionRun>> visits;
  visits.reserve(pass.size());
  for (auto i : pass) visits.push_back(timed_action_run(records[i], run));
  auto join = core::join_all<ActionRun>(strand, std::move(visits));
  auto joined = co_await std::move(join);
  auto& results = joined.results;
  for (std::size_t k = 0; k < joined.failures.size(); ++k) {
    if (joined.failures[k]) results[k] = failed_visit(records[pass[k]], joined.failures[k]);
  }
  co_return std::move(results);
}

// The interface's response settings with their markers resolved against the final records,
// each inside its own value: what a value holds never changes the block's shape.
boost::asio::awaitable<std::expected<std::optional<config::InterfaceResponse>, Messages>>
resolve_response(const std::optional<config::InterfaceResponse>& response, const RunContext& run) {
  if (!response || !run.services->interpolate_response) co_return response;
  config::InterfaceResponse own = *response;
  auto op = run.services->interpolate_response(own, run);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return std::optional<config::InterfaceResponse>(std::move(own));
}

// Resolves one action response in place: the body as a text, each header as a JSON setting.
boost::asio::awaitable<std::expected<void, Messages>> resolve_action_response(
    config::ActionResponse& response, const RunContext& run) {
  if (response.body && run.services->interpolate_text) {
    auto op = run.services->interpolate_text(*response.body, "response run", run);
    auto body = co_await std::move(op);
    if (!body) co_return std::unexpected(std::move(body.error()));
    response.body = std::move(*body);
  }
  if (response.headers && run.services->interpolate_json) {
    for (auto& [name, value] : *response.headers) {
      auto op = run.services->interpolate_json(value, run);
      auto done = co_await std::move(op);
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return std::expected<void, Messages>{};
}

}  // namespace

std::optional<TextDuration> lookup_total_limit(const config::Action& action) {
  if (!action.lookup || !action.timeout) return std::nullopt;
  auto total = parse_delay(*action.timeout);
  if (!total) return std::nullopt;
  return *total;
}

boost::asio::awaitable<Messages> resolve_own_responses(std::optional<ActionRun>& error_responder,
                                                       std::optional<ActionRun>& success_responder,
                                                       const RunContext& run) {
  const bool on_error = error_responder && error_responder->action->response_on_error;
  std::optional<ActionRun>& responder = on_error ? error_responder : success_responder;
  if (!responder || !(on_error || responder->action->response_on_success)) co_return Messages{};
  auto action = std::make_shared<config::Action>(*responder->action);
  auto& response = on_error ? *action->response_on_error : *action->response_on_success;
  auto op = resolve_action_response(response, run);
  auto resolved = co_await std::move(op);
  if (!resolved) {
    CORVANE_ERROR(kTarget, "the action's own response could not be resolved",
                  {"config", run.config_name()}, {"interface", std::string_view(run.interface_name)},
                  {"name", std::string_view(*responder->name)},
                  {"errors", fmt::format("{}", resolved.error())});
    error_responder.reset();
    success_responder.reset();
    co_return std::move(resolved.error());
  }
  responder->action = std::move(action);
  co_return Messages{};
}

ActionTimeout action_timeout(const config::Action& action) {
  using std::chrono::milliseconds;
  const ActionTimeout fallback{milliseconds(45000), "45000ms"};
  if (auto total = lookup_total_limit(action)) {
    const auto ms = std::min<std::uint64_t>(total->whole_millis(), INT64_MAX / 1000);
    return {milliseconds(static_cast<std::int64_t>(ms)), format_duration(*total)};
  }
  if (!action.timeout) return fallback;
  const auto& v = *action.timeout;
  if (v.is_uint64()) {
    auto ms = std::min<std::uint64_t>(v.get_uint64(), INT64_MAX);
    return {milliseconds(static_cast<std::int64_t>(ms)), std::to_string(v.get_uint64()) + "ms"};
  }
  if (v.is_int64() && v.get_int64() >= 0)
    return {milliseconds(v.get_int64()), std::to_string(v.get_int64()) + "ms"};
  if (v.is_string()) {
    std::string text(v.get_string());
    auto d = parse_duration(text, DurationGrammar{});
    auto ms = d ? std::min<std::uint64_t>(d->whole_millis(), INT64_MAX / 1000) : 45000;
    return {milliseconds(static_cast<std::int64_t>(ms)), text};
  }
  return fallback;
}

std::string action_timeout_error(const ActionTimeout& timeout) {
  return "action timeout after " + timeout.text + "  deadline has elapsed";
}

ActionRun timed_out_visit(const ActionRun& record, const ActionTimeout& timeout, WallTime started) {
  ActionRun timed_out = record;
  timed_out.completed = true;
  const auto total = lookup_total_limit(*record.action);
  if (!total) {
    timed_out.error = action_timeout_error(timeout);
    return timed_out;
  }
  const std::string name = record.action->name.value_or(std::string());
  const std::string limit = format_duration(*total);
  CORVANE_WARN("corvane_actions::lookup", "lookup total timeout exceeded", {"action_name", name},
               {"timeout", limit});
  timed_out.error = fmt::format("lookup::{}: total timeout of {} exceeded", name, limit);
  timed_out.attempts = record.attempts + 1;
  timed_out.started_at = started;
  timed_out.ended_at = wall_now();
  timed_out.duration = wall_between(started, timed_out.ended_at);
  return timed_out;
}

std::string stall_message(const std::vector<std::string>& waiting) {
  std::string joined;
  for (const auto& w : waiting) {
    if (!joined.empty()) joined += ", ";
    joined += w;
  }
  return "action never ran: it is waiting on something that never completed. Still waiting: " +
         joined +
         ". Check that every name in `run_when_succeeded`, `depends_on` and `lookup` refers to an "
         "action DECLARED ABOVE this one.";
}

SharedRecords publish_records(const RecordList& records, const SharedRecords& outer) {
  auto list = std::make_shared<RecordList>(records);
  if (outer) list->insert(list->end(), outer->begin(), outer->end());
  return list;
}

boost::asio::awaitable<RunOutcome> run_actions(RunActionsRequest request) {
  RunOutcome outcome;
  SpanGuard span(child_span("run_actions::start", request.trace));
  const auto& config = request.config;
  auto found = config ? config->interfaces.find(request.interface_name)
                      : config::InterfaceMap::const_iterator{};
  if (!config || found == config->interfaces.end()) {
    outcome.status = 500;
    outcome.errors = std::vector<std::string>{"interface '" + request.interface_name +
                                              "' not found"};
    co_return outcome;
  }
  std::shared_ptr<const config::Interface> interface = found->second;
  span.span().add_event(
      "run_actions",
      {{"interface", request.interface_name},
       {"action_count", static_cast<std::int64_t>(interface->actions.size())}});

  auto config_name = std::make_shared<const std::string>(config->name);
  RecordList records;
  records.reserve(interface->actions.size());
  for (std::size_t i = 0; i < interface->actions.size(); ++i) {
    std::shared_ptr<const config::Action> action =
        i < interface->shared_actions.size()
            ? interface->shared_actions[i]
            : std::make_shared<const config::Action>(interface->actions[i]);
    auto name = std::make_shared<const std::string>(record_name(*action, i));
    records.push_back(new_run_context(i, std::move(action), config_name, std::move(name)));
  }
  if (request.continued && request.continued->size() == records.size()) {
    records = std::move(*request.continued);
  }
  if (request.saved_actions)
    restore_saved_actions(records, *request.saved_actions, request.interface_name);

  RunContext run;
  run.config = config;
  run.interface = interface;
  run.interface_name = request.interface_name;
  run.organization_id = request.organization_id;
  run.environment = request.environment;
  run.input = std::make_shared<const templates::InputData>(std::move(request.input));
  run.services = request.services;
  run.extras = std::move(request.extras);
  run.trace = span.span().context();
  // The records are published for the readers of the next pass (gates, templates), the response
  // settings and a suspension; a run that ends after its pass publishes nothing more.
  bool stale = true;
  auto publish = [&] {
    if (!stale) return;
    stale = false;
    run.published = publish_records(records, request.outer_records);
    run.results = std::make_shared<const templates::ActionResults>(results_view(*run.published));
  };

  std::size_t completed_before = 0;
  std::optional<ActionRun> error_responder;
  std::optional<ActionRun> success_responder;
  // A run handed over by the fast path may already wait to be suspended.
  bool handed_suspension = false;
  for (const auto& r : records) handed_suspension = handed_suspension || r.suspend_for_secs.has_value();
  while (!handed_suspension) {
    std::vector<std::size_t> pass;
    for (std::size_t i = 0; i < records.size(); ++i)
      if (!records[i].completed) pass.push_back(i);
    if (!pass.empty()) {
      publish();
      auto op = run_pass(records, pass, run);
      auto results = co_await std::move(op);
      for (std::size_t k = 0; k < pass.size(); ++k) records[pass[k]] = std::move(results[k]);
      stale = true;
    }

    find_responders(records, error_responder, success_responder);
    std::size_t completed_now = 0;
    bool all = true;
    bool suspending = false;
    for (const auto& r : records) {
      completed_now += r.completed ? 1 : 0;
      all = all && r.completed;
      suspending = suspending || r.suspend_for_secs.has_value();
    }
    if (all || suspending || error_responder || success_responder) break;
    if (completed_now == completed_before) {
      std::vector<std::string> waiting;
      for (const auto& r : records) {
        if (r.completed) continue;
        waiting.push_back(r.action->name ? *r.action->name
                                         : "action[" + std::to_string(r.index) + "]");
      }
      CORVANE_ERROR(kTarget, "interface stalled: no action completed in a pass",
                    {"config", config->name}, {"interface", request.interface_name},
                    {"waiting", fmt::format("{}", waiting)});
      std::string message = stall_message(waiting);
      for (auto& r : records) {
        if (r.completed) continue;
        r.completed = true;
        r.error = message;
      }
      stale = true;
      break;
    }
    completed_before = completed_now;
  }

  std::optional<std::vector<std::string>> errors;
  bool suspend = false;
  for (const auto& r : records) suspend = suspend || r.suspend_for_secs.has_value();
  const bool responding = error_responder || success_responder;
  if (interface->response || suspend || responding) publish();
  auto resolve = resolve_response(interface->response, run);
  auto response = co_await std::move(resolve);
  if (!response) {
    // The block's answer cannot be made: the run answers with the failure instead.
    CORVANE_ERROR(kTarget, "the interface's response block could not be resolved",
                  {"config", config->name}, {"interface", request.interface_name},
                  {"errors", fmt::format("{}", response.error())});
    errors = std::move(response.error());
  }
  if (responding && !suspend) {
    auto own = resolve_own_responses(error_responder, success_responder, run);
    auto failed = co_await std::move(own);
    if (!failed.empty()) {
      if (!errors) errors.emplace();
      errors->insert(errors->end(), failed.begin(), failed.end());
      response = std::unexpected(std::move(failed));
    }
  }

  if (suspend) {
    auto op = suspend_run(records, run);
    auto suspended = co_await std::move(op);
    outcome.status = suspended.status;
    outcome.data = std::move(suspended.data);
    outcome.errors = std::move(suspended.errors);
    co_return outcome;
  }
  // Nothing reads the published records any more: the envelope holds the values alone.
  run.published.reset();
  run.results.reset();
  if (!response) {
    auto reply = build_response_envelope(std::move(records), std::nullopt, std::nullopt,
                                         std::nullopt);
    reply.status = 500;
    co_return reply_outcome(std::move(reply), std::move(errors));
  }
  auto reply = build_response_envelope(std::move(records), *response, std::move(error_responder),
                                       std::move(success_responder));
  co_return reply_outcome(std::move(reply), std::move(errors));
}

RunOutcome reply_outcome(InterfaceReply reply, std::optional<std::vector<std::string>> errors) {
  RunOutcome outcome;
  outcome.data = std::move(reply.envelope);
  outcome.headers = std::move(reply.headers);
  outcome.status = reply.status;
  outcome.body = std::move(reply.body);
  outcome.errors = std::move(errors);
  return outcome;
}

}  // namespace corvane::runners
