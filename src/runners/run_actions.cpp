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
#include "runners/action_failure.hpp"
#include "runners/caller_credentials.hpp"
#include "runners/envelope.hpp"
#include "runners/retry_wrapper.hpp"
#include "runners/span_guard.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_actions";

// The visit, its record left in `out`: the deadline's wrapper then carries nothing but the end,
// and how a database statement it gave up on ended.
// How far a visit got: its settings once resolved, for a visit that does not finish.
struct VisitTrace {
  std::shared_ptr<const config::Action> resolved;
  WallTime started = wall_now();
};

boost::asio::awaitable<void> visit_into(const ActionRun& record, const RunContext& run,
                                        std::optional<ActionRun>& out,
                                        std::optional<core::GivenUp>& given_up,
                                        VisitTrace& trace) {
  auto visit = noting_given_up(run_action_with_retry(record, run, &trace.resolved), given_up);
  out.emplace(co_await std::move(visit));
}

// A visit that threw keeps its earlier state, completed with the failure and told as a failure.
ActionRun failed_visit(const ActionRun& before, const std::exception_ptr& failure,
                       const RunContext& run, const VisitTrace& trace) {
  ActionRun failed = before;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    failed.error = e.what();
  } catch (...) {
    failed.error = "action failed unexpectedly";
  }
  finish_abandoned_visit(failed, run, trace.started, trace.resolved.get());
  return failed;
}

// The records and the run outlive the visit: the deadline waits for a cancelled visit to end.
boost::asio::awaitable<ActionRun> timed_action_run(const ActionRun& record, const RunContext& run) {
  auto timeout = action_timeout(*record.action);
  VisitTrace trace;
  std::optional<ActionRun> visited;
  std::optional<core::GivenUp> given_up;
  std::exception_ptr threw;
  try {
    auto visit = visit_into(record, run, visited, given_up, trace);
    auto op = core::with_lane_timeout(std::move(visit), timeout.limit);
    auto out = co_await std::move(op);
    if (out && visited) co_return std::move(*visited);
  } catch (...) {
    threw = std::current_exception();
  }
  if (threw) co_return failed_visit(record, threw, run, trace);
  co_return timed_out_visit(record, timeout, trace.started, run, trace.resolved.get(), given_up);
}

// Runs the visits of one pass together and gives their records back by index.
boost::asio::awaitable<std::vector<ActionRun>> run_pass(const RecordList& records,
                                                        const std::vector<std::size_t>& pass,
                                                        const RunContext& run) {
  if (pass.size() == 1) {
    // A lone visit needs no join: it runs in the caller's task.
    std::vector<ActionRun> results;
    auto visit = timed_action_run(records[pass[0]], run);
    results.push_back(co_await std::move(visit));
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
    if (joined.failures[k])
      results[k] = failed_visit(records[pass[k]], joined.failures[k], run, VisitTrace{});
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
                  {"errors", redact_credentials(fmt::format("{}", resolved.error()),
                                                run.input.get())});
    error_responder.reset();
    success_responder.reset();
    co_return std::move(resolved.error());
  }
  responder->action = std::move(action);
  co_return Messages{};
}

std::string action_timeout_error(const ActionTimeout& timeout,
                                 std::optional<core::GivenUp> given_up) {
  std::string error = "action timeout after " + timeout.text + "  deadline has elapsed";
  if (given_up) (error += "; ") += core::given_up_text(*given_up);
  return error;
}

ActionRun timed_out_visit(const ActionRun& record, const ActionTimeout& timeout, WallTime started,
                          const RunContext& run, const config::Action* resolved,
                          std::optional<core::GivenUp> given_up) {
  ActionRun timed_out = record;
  const auto total = lookup_total_limit(*record.action);
  if (!total) {
    timed_out.error = action_timeout_error(timeout, given_up);
  } else {
    const std::string name = record.action->name.value_or(std::string());
    const std::string limit = format_duration(*total);
    CORVANE_WARN("corvane_actions::lookup", "lookup total timeout exceeded", {"action_name", name},
                 {"timeout", limit});
    timed_out.error = fmt::format("lookup::{}: total timeout of {} exceeded", name, limit);
    timed_out.attempts = record.attempts + 1;
  }
  finish_abandoned_visit(timed_out, run, started, resolved);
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

namespace {

// One action list's run as its steps hand it on: the records, the context every action reads,
// and the actions that answer with their own response.
struct ActionsRun {
  RecordList records;
  RunContext context;
  SharedRecords outer_records;
  // The records changed since they were last published.
  bool stale = true;
  std::optional<ActionRun> error_responder;
  std::optional<ActionRun> success_responder;

  // The records are published for the readers of the next pass (gates, templates), the response
  // settings and a suspension; a run that ends after its pass publishes nothing more.
  void publish() {
    if (!stale) return;
    stale = false;
    context.published = publish_records(records, outer_records);
    context.results =
        std::make_shared<const templates::ActionResults>(results_view(*context.published));
  }
  bool responding() const { return error_responder || success_responder; }
};

// A run for an interface its configuration does not hold fails as a whole.
RunOutcome interface_not_found(const std::string& interface_name) {
  RunOutcome outcome;
  outcome.status = 500;
  outcome.errors = std::vector<std::string>{"interface '" + interface_name + "' not found"};
  return outcome;
}

// One record per action, in order; those of a run the fast path handed over or a resumed run
// continue from their earlier state.
RecordList initial_records(const config::IntegrationConfig& config,
                           const config::Interface& interface, RunActionsRequest& request) {
  auto config_name = std::make_shared<const std::string>(config.name);
  RecordList records;
  records.reserve(interface.actions.size());
  for (std::size_t i = 0; i < interface.actions.size(); ++i) {
    std::shared_ptr<const config::Action> action =
        i < interface.shared_actions.size()
            ? interface.shared_actions[i]
            : std::make_shared<const config::Action>(interface.actions[i]);
    auto name = std::make_shared<const std::string>(record_name(*action, i));
    records.push_back(new_run_context(i, std::move(action), config_name, std::move(name)));
  }
  if (request.continued && request.continued->size() == records.size()) {
    records = std::move(*request.continued);
  }
  if (request.saved_actions)
    restore_saved_actions(records, *request.saved_actions, request.interface_name);
  return records;
}

// The interface the run found, else the configuration's of the request's name; none when it
// holds none.
std::shared_ptr<const config::Interface> found_interface(const RunActionsRequest& request) {
  if (request.interface) return request.interface;
  if (!request.config) return nullptr;
  auto found = request.config->interfaces.find(request.interface_name);
  return found == request.config->interfaces.end() ? nullptr : found->second;
}

RunContext actions_context(RunActionsRequest& request,
                           std::shared_ptr<const config::Interface> interface,
                           std::optional<telemetry::SpanContext> trace) {
  auto input = std::make_shared<const templates::InputData>(std::move(request.input));
  return scoped_run_context(request, {.interface = std::move(interface),
                                      .organization = request.organization,
                                      .input = std::move(input),
                                      .services = request.services,
                                      .extras = std::move(request.extras),
                                      .trace = std::move(trace),
                                      .marks = request.marks});
}

bool any_suspending(const RecordList& records) {
  for (const auto& r : records)
    if (r.suspend_for_secs.has_value()) return true;
  return false;
}

std::vector<std::size_t> pending_actions(const RecordList& records) {
  std::vector<std::size_t> pass;
  for (std::size_t i = 0; i < records.size(); ++i)
    if (!records[i].completed) pass.push_back(i);
  return pass;
}

// Whether the passes end: every action completed, one suspends the run, or one answers it.
bool passes_done(const ActionsRun& run) {
  bool all = true;
  for (const auto& r : run.records) all = all && r.completed;
  return all || any_suspending(run.records) || run.responding();
}

std::size_t completed_count(const RecordList& records) {
  std::size_t completed = 0;
  for (const auto& r : records) completed += r.completed ? 1 : 0;
  return completed;
}

// A pass that completed nothing leaves the waiting actions waiting forever: they fail, naming
// what they wait on.
void fail_stalled_actions(ActionsRun& run) {
  std::vector<std::string> waiting;
  for (const auto& r : run.records) {
    if (r.completed) continue;
    waiting.push_back(r.action->name ? *r.action->name
                                     : "action[" + std::to_string(r.index) + "]");
  }
  CORVANE_ERROR(kTarget, "interface stalled: no action completed in a pass",
                {"config", run.context.config_name()},
                {"interface", std::string_view(run.context.interface_name)},
                {"waiting", fmt::format("{}", waiting)});
  std::string message = stall_message(waiting);
  for (auto& r : run.records) {
    if (r.completed) continue;
    r.completed = true;
    r.error = message;
  }
  run.stale = true;
}

// Runs the pending actions pass by pass until the run ends, is suspended, is answered or stalls.
// A run handed over by the fast path may already wait to be suspended.
boost::asio::awaitable<void> run_passes(ActionsRun& run) {
  if (any_suspending(run.records)) co_return;
  std::size_t completed_before = 0;
  while (true) {
    auto pass = pending_actions(run.records);
    if (!pass.empty()) {
      run.publish();
      auto op = run_pass(run.records, pass, run.context);
      auto results = co_await std::move(op);
      for (std::size_t k = 0; k < pass.size(); ++k) run.records[pass[k]] = std::move(results[k]);
      run.stale = true;
    }
    find_responders(run.records, run.error_responder, run.success_responder);
    if (passes_done(run)) co_return;
    const std::size_t completed_now = completed_count(run.records);
    if (completed_now == completed_before) {
      fail_stalled_actions(run);
      co_return;
    }
    completed_before = completed_now;
  }
}

// The run's resolved response settings, or the messages of those that could not be resolved.
using ResolvedResponse = std::expected<std::optional<config::InterfaceResponse>, Messages>;

struct SettledResponse {
  ResolvedResponse response;
  std::optional<std::vector<std::string>> errors;
};

// The interface's response block and the answering action's own response, resolved against the
// final records. A block that cannot be resolved makes the run answer with the failure instead.
boost::asio::awaitable<SettledResponse> settle_response(ActionsRun& run, bool suspend) {
  const auto& response = run.context.interface->response;
  if (response || suspend || run.responding()) run.publish();
  auto resolve = resolve_response(response, run.context);
  // GCC 12 mishandles an await inside a braced initializer: the value is taken first.
  auto resolved = co_await std::move(resolve);
  SettledResponse settled{std::move(resolved), std::nullopt};
  if (!settled.response) {
    CORVANE_ERROR(kTarget, "the interface's response block could not be resolved",
                  {"config", run.context.config_name()},
                  {"interface", std::string_view(run.context.interface_name)},
                  {"errors", redact_credentials(fmt::format("{}", settled.response.error()),
                                                run.context.input.get())});
    settled.errors = std::move(settled.response.error());
  }
  if (!run.responding() || suspend) co_return settled;
  auto own = resolve_own_responses(run.error_responder, run.success_responder, run.context);
  auto failed = co_await std::move(own);
  if (!failed.empty()) {
    if (!settled.errors) settled.errors.emplace();
    settled.errors->insert(settled.errors->end(), failed.begin(), failed.end());
    settled.response = std::unexpected(std::move(failed));
  }
  co_return settled;
}

boost::asio::awaitable<RunOutcome> suspended_outcome(ActionsRun& run) {
  auto op = suspend_run(run.records, run.context);
  auto suspended = co_await std::move(op);
  RunOutcome outcome;
  outcome.status = suspended.status;
  outcome.data = std::move(suspended.data);
  outcome.errors = std::move(suspended.errors);
  co_return outcome;
}

// The envelope of the final records; a response that could not be resolved answers 500.
RunOutcome envelope_outcome(ActionsRun& run, SettledResponse settled) {
  // Nothing reads the published records any more: the envelope holds the values alone.
  run.context.published.reset();
  run.context.results.reset();
  const auto credentials = caller_credentials(run.context.input.get());
  redact_failed_records(run.records, credentials);
  // The failures of the response's resolution are answered beside the envelope.
  redact_credentials(settled.errors, credentials);
  if (!settled.response) {
    auto reply = build_response_envelope(std::move(run.records), std::nullopt, std::nullopt,
                                         std::nullopt);
    reply.status = 500;
    redact_failure_envelope(reply, credentials);
    return reply_outcome(std::move(reply), std::move(settled.errors));
  }
  auto reply = build_response_envelope(std::move(run.records), *settled.response,
                                       std::move(run.error_responder),
                                       std::move(run.success_responder));
  redact_failure_envelope(reply, credentials);
  return reply_outcome(std::move(reply), std::move(settled.errors));
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_actions(RunActionsRequest request) {
  SpanGuard span(child_span("run_actions::start", request.trace));
  const auto& config = request.config;
  std::shared_ptr<const config::Interface> interface = found_interface(request);
  if (!config || !interface) co_return interface_not_found(request.interface_name);
  span.span().add_event(
      "run_actions",
      {{"interface", request.interface_name},
       {"action_count", static_cast<std::int64_t>(interface->actions.size())}});
  ActionsRun run;
  run.records = initial_records(*config, *interface, request);
  run.outer_records = request.outer_records;
  run.context = actions_context(request, std::move(interface), span.span().context());
  auto passing = run_passes(run);
  co_await std::move(passing);
  const bool suspend = any_suspending(run.records);
  auto settling = settle_response(run, suspend);
  auto settled = co_await std::move(settling);
  if (suspend) {
    auto suspending = suspended_outcome(run);
    co_return co_await std::move(suspending);
  }
  co_return envelope_outcome(run, std::move(settled));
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
