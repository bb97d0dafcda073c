#include "runners/interface_run.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "assertions/assert_runner.hpp"
#include "assertions/services.hpp"
#include "cache/global_cache.hpp"
#include "core/infer_json.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/run_mode.hpp"
#include "core/trace_registry.hpp"
#include "core/uuid.hpp"
#include "http_server/http_types.hpp"
#include "plan/road.hpp"
#include "runners/action_failure.hpp"
#include "runners/borrowed.hpp"
#include "runners/fast_path.hpp"
#include "runners/fast_switches.hpp"
#include "runners/interface_params.hpp"
#include "runners/network_policy.hpp"
#include "runners/run_actions.hpp"
#include "runners/run_owner.hpp"
#include "runners/span_guard.hpp"
#include "telemetry/trace.hpp"
#include "template_sources/hosted_variables.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

namespace {

constexpr std::string_view kTarget = "corvane_actions::run_interface";

std::uint64_t millis_since_epoch() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The headers for the log, without the values of credentials (the rule a failure's envelope
// redacts them by: caller_credentials.hpp).
boost::json::value loggable_headers(const std::optional<boost::json::value>& headers) {
  if (!headers || !headers->is_object()) return headers ? *headers : boost::json::value();
  boost::json::object out;
  for (const auto& [name, value] : headers->get_object()) {
    if (!http_server::is_credential_header(name)) out[name] = value;
  }
  return out;
}

// Parses a body the server handed over unparsed.
void take_borrowed_body(templates::InputData& input, const config::Interface* interface) {
  if (!input.body_borrowed) return;
  input.body_borrowed = false;
  if (input.raw_body) {
    input.body = templates::request_body_value(*input.raw_body);
    if (!interface || !config::wants_raw_body(*interface)) input.raw_body.reset();
  }
}

std::string_view output_name(config::InterfaceOutput o) {
  switch (o) {
    case config::InterfaceOutput::Http: return "http";
    case config::InterfaceOutput::Cli: return "cli";
    case config::InterfaceOutput::None: return "none";
  }
  return "cli";
}

// One interface run as its steps hand it on: what the set-up decided, and the answer so far.
struct InterfaceRun {
  RunRequest request;
  // The per-action states of a resumed run.
  std::optional<std::vector<DeferredAction>> saved;
  std::shared_ptr<const RunServices> services;
  RunOrganization organization;
  // Whose share of the process-wide counters and caches the run counts in.
  Owner owner = Owner::node();
  // A trace window of the run's organization is open for its configuration.
  bool traced = false;
  std::shared_ptr<const config::Interface> interface;
  // The road plan::choose_road gave the run (the borrowed-request evaluation keeps the body
  // unparsed).
  plan::Road road = plan::Road::General;
  // Values the interface's actions receive (the databases the managed modes opened for it).
  std::any extras;
  InterfaceResult result;
  boost::json::object response;
  boost::json::object timing;

  const config::IntegrationConfig& config() const { return *request.config; }
  const std::string& name() const { return request.interface_name; }
  // The run ends here with what `result` holds.
  InterfaceResult ended() {
    result.end_time = millis_since_epoch();
    return std::move(result);
  }
};

// A managed run that names no organization, or another than its configuration's, is refused:
// everything it would read and write (state, databases, traces, parked runs, publishes) is keyed
// by the one organization decided here.
std::optional<InterfaceResult> refuse_foreign_organization(InterfaceRun& run) {
  auto organization = decide_run_organization(run.services->run_mode, run.config(),
                                              run.request.organization_uuid);
  if (organization) {
    run.organization = std::move(*organization);
    return std::nullopt;
  }
  CORVANE_WARN(kTarget, "managed run refused", {"interface_name", run.name()},
               {"error", organization.error()});
  run.result.start_time = millis_since_epoch();
  run.result.data = boost::json::object{{"error", organization.error()}};
  run.result.http_code = 403;
  return run.ended();
}

// Whether a trace window of the run's organization is open for its configuration.
bool trace_window_for(const config::IntegrationConfig& config,
                      const std::optional<Uuid>& organization) {
  return config.cx_uuid && organization && trace::trace_window_open(*config.cx_uuid, *organization);
}

// The run's span: a child of the enclosing run's, else of the caller's current span. Its name is
// only made where spans are recorded.
telemetry::Span start_run_span(const InterfaceRun& run) {
  const auto& request = run.request;
  telemetry::StartOptions options;
  if (request.parent_trace_context) {
    options.parent = *request.parent_trace_context;
  } else if (request.current_trace_context) {
    options.parent = *request.current_trace_context;
  }
  std::string name;
  if (telemetry::tracer_installed()) {
    name = request.parent_trace_context ? std::string("run_actions::start")
                                        : request.interface_name + "::start";
  }
  auto span = telemetry::start_span(name, std::move(options));
  if (span.recording()) {
    span.set_attribute("corvane.run_uuid",
                       telemetry::AttributeValue(to_string(run.result.run_uuid)));
    span.set_attribute("corvane.interface", telemetry::AttributeValue(request.interface_name));
  }
  return span;
}

// A clock before the epoch gives the run no start time: it answers with the failure. The run
// starts when its request came in, where the caller read the clock for it.
std::optional<InterfaceResult> refuse_clock_before_epoch(InterfaceRun& run) {
  const auto now = run.request.started ? *run.request.started : std::chrono::system_clock::now();
  if (now.time_since_epoch().count() >= 0) {
    run.result.start_time = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    return std::nullopt;
  }
  run.result.data = boost::json::object{{"error", "system time error"}};
  run.result.http_code = 500;
  run.result.start_time = millis_since_epoch();
  return run.ended();
}

// Finds the interface, chooses the run's road and, where the road does not borrow the body,
// parses a body the server handed over unparsed, as the server would have: the run sees the same
// body and keeps the raw text only where the interface reads it.
void find_interface(InterfaceRun& run) {
  const auto& config = run.config();
  CORVANE_DEBUG(kTarget, "running config",
                {"config_uuid", config.cx_uuid ? std::string_view(*config.cx_uuid)
                                               : std::string_view("unset")},
                {"name", config.name}, {"interface_name", run.name()});
  auto found = config.interfaces.find(run.name());
  if (found != config.interfaces.end()) run.interface = found->second;
  if (run.interface) {
    // A road the caller chose holds for the run; only the roads it left are open.
    plan::RoadChoice choice;
    if (run.request.road) {
      choice = *run.request.road;
    } else {
      plan::RoadAsk ask;
      ask.body_text = run.request.input.raw_body.has_value();
      ask.resumed = run.saved.has_value();
      choice = run_road(config, *run.interface, ask, *run.services);
    }
    // The borrowed evaluation needs the body's text, and the known answer is the handler's alone:
    // a run here goes on to the roads after them.
    if (choice.road == plan::Road::Borrowed && !run.request.input.raw_body) {
      choice = plan::decline_road(kTarget, run.name(), choice, "the run holds no body text");
    }
    if (choice.road == plan::Road::KnownAnswer) {
      choice = plan::decline_road(kTarget, run.name(), choice,
                                  "the known answer is the HTTP handler's alone");
    }
    run.road = choice.road;
    plan::log_road(kTarget, run.name(), choice);
  }
  if (run.road != plan::Road::Borrowed) take_borrowed_body(run.request.input, run.interface.get());
}

// The request's client as the network policies in force read it, whoever built the input (a
// listener, the MCP route, a parked run): what the run shows as `a|ip|`'s `client` and what its
// shares count by.
void decide_run_client(InterfaceRun& run) {
  auto& ip = run.request.input.ip;
  if (!ip) return;
  const auto& config = run.config();
  ip->client = policy_client(config.network ? &*config.network : nullptr,
                             run.interface->network ? &*run.interface->network : nullptr, *ip);
}

// The client the network policies judge: the run's, one naming no address when its road could
// not tell it (an allow list refuses it), none for the node's own run, which they pass.
const templates::ClientIp* judged_client(const templates::InputData& input) {
  static const templates::ClientIp unknown;
  if (input.ip) return &*input.ip;
  return input.caller == templates::RunCaller::Node ? nullptr : &unknown;
}

// The verdict of the configuration's and the interface's network policies on the request; a
// match in monitor mode is logged and passes.
std::optional<InterfaceResult> blocked_by_network_policy(InterfaceRun& run) {
  const auto& config = run.config();
  if (!config.network && !run.interface->network) return std::nullopt;
  const config::NetworkPolicy* cp = config.network ? &*config.network : nullptr;
  const config::NetworkPolicy* ip = run.interface->network ? &*run.interface->network : nullptr;
  cache::GlobalCache* counters = run.services->rate_limits;
  if (!counters) counters = cache::global_cache().value_or(nullptr);
  auto verdict = evaluate_network_policy(cp, ip, judged_client(run.request.input), config.name,
                                         run.name(), run.owner, counters, run.services->geo.get());
  if (!verdict.reason) return std::nullopt;
  std::string_view level = policy_level_text(verdict.level);
  if (verdict.passes) {
    CORVANE_WARN(kTarget, "network policy match (monitor mode, not blocked)",
                 {"interface_name", run.name()}, {"category", rule_kind_text(verdict.kind)},
                 {"level", level}, {"detail", *verdict.reason});
    return std::nullopt;
  }
  CORVANE_DEBUG(kTarget, "request blocked by network policy", {"interface_name", run.name()},
                {"category", rule_kind_text(verdict.kind)}, {"level", level},
                {"detail", *verdict.reason});
  const auto& deny = *verdict.deny_response;
  run.result.data = deny.body;
  run.result.headers = deny.headers;
  run.result.http_code = deny.status;
  return run.ended();
}

// The interface's parameters applied to the request's input before any action runs; the
// refusal when they turn the run away. A resumed run had its parameters applied when it first
// ran; its saved input holds them.
boost::asio::awaitable<std::optional<InterfaceResult>> refused_by_params(InterfaceRun& run) {
  if (run.saved || !plan::params_apply(*run.interface)) co_return std::nullopt;
  // The engine reads the input the step writes: nothing else holds it, so it moves back.
  auto input = std::make_shared<templates::InputData>(std::move(run.request.input));
  const RunContext context = scoped_run_context(run.request, {.interface = run.interface,
                                                              .organization = run.organization,
                                                              .input = input,
                                                              .services = run.services});
  auto applying = apply_interface_params(*run.interface, context, *input);
  auto refused = co_await std::move(applying);
  run.request.input = std::move(*input);
  if (!refused) co_return std::nullopt;
  CORVANE_DEBUG(kTarget, "request refused by the interface's params",
                {"interface_name", run.name()}, {"error", refused->message});
  run.result.data = boost::json::object{{"error", refused->message}};
  run.result.http_code = refused->status;
  co_return run.ended();
}

// The managed modes open the configuration's databases of the organization before the actions
// run; the time it took is part of the run's timing.
boost::asio::awaitable<void> connect_databases(InterfaceRun& run) {
  if (!is_managed_run_mode(run.services->run_mode) || !run.services->connect_interface_databases) {
    co_return;
  }
  auto started = std::chrono::steady_clock::now();
  auto op = run.services->connect_interface_databases(run.config(), run.organization.text);
  auto connected = co_await std::move(op);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)
                .count();
  run.timing[run.config().name + ".db_conn.ms"] = std::max<std::int64_t>(ms, 0);
  run.extras = std::move(connected);
}

// The borrowed-request evaluation's answer; none when it declines, and the body is then parsed
// for the paths that follow.
boost::asio::awaitable<std::optional<RunOutcome>> answer_borrowed(InterfaceRun& run) {
  auto evaluating = evaluate_borrowed(*run.interface->compiled, *run.request.input.raw_body,
                                      millis_since_epoch(), *run.services, run.owner);
  auto envelope = co_await std::move(evaluating);
  if (!envelope) {
    plan::log_road_declined(kTarget, run.name(), plan::Road::Borrowed,
                            "the borrowed evaluation does not handle this plan or body",
                            plan::Road::General);
    take_borrowed_body(run.request.input, run.interface.get());
    co_return std::nullopt;
  }
  std::optional<RunOutcome> answered(std::in_place);
  answered->data = std::move(*envelope);
  co_return answered;
}

// The fast path's answer; none when it declines, with the records to continue from in `continued`
// and the request's input given back.
boost::asio::awaitable<std::optional<RunOutcome>> answer_fast(
    InterfaceRun& run, std::optional<RecordList>& continued) {
  FastPathRequest fast{.scope = run.request};
  fast.organization = run.organization;
  fast.interface = run.interface;
  auto shared_input = std::make_shared<const templates::InputData>(std::move(run.request.input));
  fast.input = shared_input;
  fast.outer_records = run.request.outer_records;
  fast.extras = run.extras;
  fast.services = run.services;
  fast.finished_body_allowed = run.request.accepts_finished_body && !run.services->run_tests;
  fast.trace_flag = run.traced;
  fast.marks = run.request.marks;
  auto running = run_fast_path(std::move(fast));
  auto fast_result = co_await std::move(running);
  if (fast_result.finished_body) {
    run.result.raw_body = std::move(fast_result.finished_body);
    co_return RunOutcome{};
  }
  if (fast_result.outcome) co_return std::move(fast_result.outcome);
  plan::log_road_declined(kTarget, run.name(), plan::Road::FastPath,
                          fast_result.declined_because, plan::Road::General);
  continued = std::move(fast_result.continued);
  run.request.input = *shared_input;
  co_return std::nullopt;
}

// The action runner's answer, continuing from the fast path's records where it declined.
boost::asio::awaitable<RunOutcome> answer_with_actions(
    InterfaceRun& run, std::optional<RecordList> continued,
    std::optional<telemetry::SpanContext> trace) {
  RunActionsRequest actions;
  actions.input = std::move(run.request.input);
  actions.interface = run.interface;
  actions.saved_actions = std::move(run.saved);
  actions.organization = run.organization;
  actions.config = run.request.config;
  actions.environment = run.request.environment;
  actions.interface_name = run.name();
  actions.extras = std::move(run.extras);
  actions.outer_records = run.request.outer_records;
  actions.services = run.services;
  actions.unread = run.request.unread;
  actions.trace = std::move(trace);
  actions.continued = std::move(continued);
  actions.marks = run.request.marks;
  auto op = run_actions(std::move(actions));
  co_return co_await std::move(op);
}

// The interface's answer on the run's road: the borrowed-request evaluation or the fast path, else
// (or where they decline) the action runner.
boost::asio::awaitable<RunOutcome> answer_interface(InterfaceRun& run,
                                                    std::optional<telemetry::SpanContext> trace) {
  std::optional<RunOutcome> answered;
  std::optional<RecordList> continued;
  if (run.road == plan::Road::Borrowed) {
    auto borrowed = answer_borrowed(run);
    answered = co_await std::move(borrowed);
  } else if (run.road == plan::Road::FastPath) {
    auto fast = answer_fast(run, continued);
    answered = co_await std::move(fast);
  }
  if (answered) co_return std::move(*answered);
  auto acting = answer_with_actions(run, std::move(continued), std::move(trace));
  co_return co_await std::move(acting);
}

// Whether the interface's own requests and duration go to the metrics: a configuration exposes
// them on a self-hosted node only.
bool records_request_metrics(const InterfaceRun& run) {
  return run.config().expose_metrics.value_or(false) && !is_managed_run_mode(run.services->run_mode) &&
         run.services->metrics;
}

void record_request_metrics(const InterfaceRun& run, std::uint64_t started) {
  MetricLabels labels = {{"config", run.config().name}, {"interface", run.name()}};
  run.services->metrics->counter_add("corvane_interface_requests_total", labels, 1);
  std::uint64_t end = millis_since_epoch();
  run.services->metrics->histogram_record(
      "corvane_interface_duration_ms", labels,
      end >= started ? static_cast<double>(end - started) : 0.0);
}

// The road's outcome as the run's answer: errors, data, headers, status and a custom body.
void take_outcome(InterfaceRun& run, RunOutcome path) {
  if (path.errors) {
    boost::json::array list;
    for (const auto& e : *path.errors) list.emplace_back(e);
    run.response["errors"] = std::move(list);
  }
  run.response["data"] = std::move(path.data);
  run.result.headers = std::move(path.headers);
  run.result.http_code = path.status;
  if (path.body) run.response["custom_body"] = json::infer_json_value(*path.body);
}

// A trusted value the run needed and could not read (a hosted variable while the control plane
// is down) answers the whole run as its store's outage is answered on every road: 503 (500 when
// the store refused otherwise) with the node's text, whatever the actions made of the failure.
// The store's own text goes to the log, one line per period however many runs meet it.
void answer_unread(InterfaceRun& run, const templates::UnreadSource& unread) {
  const auto failure = template_sources::store_failure_of(unread);
  run.response = boost::json::object{{"error", failure.reported(kTarget)}};
  run.result.http_code = static_cast<std::uint16_t>(failure.status());
  run.result.headers.reset();
  run.result.raw_body.reset();
}

// `--run-tests`: the interface's tests on the answer's data, their results logged and written to
// standard output as one line.
boost::asio::awaitable<void> write_test_line(const InterfaceRun& run) {
  const auto& config_name = run.config().name;
  config::Assert block;
  block.tests = run.interface->tests;
  static const assertions::AssertServices no_services;
  const auto& assert_services = run.services->asserts ? *run.services->asserts : no_services;
  const auto* data_member = run.response.if_contains("data");
  boost::json::value data = data_member ? *data_member : boost::json::value();
  auto tests = assertions::run_asserts(std::nullopt, std::nullopt, data, block, nullptr,
                                       assert_services, run.owner);
  auto outcome = co_await std::move(tests);
  std::string word = outcome.failed.empty() ? "PASSED" : "FAILED";
  if (outcome.failed.empty()) {
    CORVANE_INFO(kTarget, "test results", {"name", run.name()}, {"result", word},
                 {"passed", outcome.passed.size()}, {"errors", outcome.failed.size()});
  } else {
    CORVANE_ERROR(kTarget, "test results", {"name", run.name()}, {"result", word},
                  {"passed", outcome.passed.size()}, {"errors", outcome.failed.size()},
                  {"failures", joined_errors(outcome.failed)});
  }
  boost::json::array passed, failed;
  for (const auto& p : outcome.passed) passed.emplace_back(p);
  for (const auto& f : outcome.failed) failed.emplace_back(f);
  boost::json::object line{{"config", config_name}, {"interface", run.name()},
                           {"result", word},        {"passed", std::move(passed)},
                           {"errors", std::move(failed)}, {"output", run.response}};
  std::string text = json::to_text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An answer that is not an HTTP reply: its output timing where the configuration shows its
// metrics, and the `--run-tests` line.
// The output step runs from the completed response object through its test line, which is what
// its timing measures.
boost::asio::awaitable<void> finish_local_output(InterfaceRun& run) {
  auto output = run.interface->output.value_or(config::InterfaceOutput::Cli);
  if (output == config::InterfaceOutput::Http) co_return;
  const auto output_mark = std::chrono::steady_clock::now();
  if (run.services->run_tests) {
    auto writing = write_test_line(run);
    co_await std::move(writing);
  }
  if (run.config().metrics_enabled) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - output_mark)
                  .count();
    run.timing[run.config().name + "." + std::string(output_name(output)) + ".output.ms"] =
        std::max<std::int64_t>(ms, 0);
  }
}

// The found interface's run: its guards, the databases, the answer from one of the roads, the
// request metrics and the local output. The answer of a guard that ends the run early comes back.
boost::asio::awaitable<std::optional<InterfaceResult>> run_found_interface(InterfaceRun& run,
                                                                           SpanGuard& span) {
  span.span().add_event("interface_found", {{"interface", run.name()}});
  CORVANE_TRACE(kTarget, "input payload", {"key", run.name()},
                {"body", run.request.input.body ? *run.request.input.body : boost::json::value()},
                {"headers", loggable_headers(run.request.input.headers)});
  decide_run_client(run);
  if (auto blocked = blocked_by_network_policy(run)) co_return blocked;
  auto applying = refused_by_params(run);
  if (auto refused = co_await std::move(applying)) co_return refused;
  auto connecting = connect_databases(run);
  co_await std::move(connecting);
  // The interface's own duration, from here, is read only where it is recorded.
  const bool metered = records_request_metrics(run);
  const std::uint64_t started = metered ? millis_since_epoch() : 0;
  auto answering = answer_interface(run, span.span().context());
  RunOutcome path = co_await std::move(answering);
  if (metered) record_request_metrics(run, started);
  take_outcome(run, std::move(path));
  if (auto unread = run.request.unread->first()) answer_unread(run, *unread);
  auto finishing = finish_local_output(run);
  co_await std::move(finishing);
  co_return std::nullopt;
}

// Callers default an absent status to success; a run of nothing is not one.
void answer_missing_interface(InterfaceRun& run) {
  CORVANE_TRACE(kTarget, "interface not found", {"name", run.name()});
  run.result.http_code = 404;
}

// The answer's final form: the end time, the timing where metrics are shown, and a custom body
// in place of the envelope.
void seal_answer(InterfaceRun& run) {
  run.result.end_time = millis_since_epoch();
  if (run.config().metrics_enabled) {
    run.timing[run.config().name + ".config.ms"] =
        run.result.end_time >= run.result.start_time
            ? run.result.end_time - run.result.start_time
            : 0;
    run.response["metrics"] = std::move(run.timing);
  }
  boost::json::value answer = std::move(run.response);
  if (const auto* custom = answer.get_object().if_contains("custom_body");
      custom && !custom->is_null()) {
    boost::json::value replacement = *custom;
    answer = std::move(replacement);
  }
  run.result.data = std::move(answer);
}

// The run-log rows and the error handler, each started only where it is configured.
boost::asio::awaitable<void> after_answer(InterfaceRun& run) {
  const auto& config = run.config();
  if (run.interface && run.interface->response && run.interface->response->logs) {
    auto op = write_interface_log(run.result, config, run.organization.text,
                                  run.interface->response, *run.services);
    co_await std::move(op);
  }
  if (config.on_error) {
    auto handler = handle_on_error(run.organization, run.request.environment,
                                   run.request.config, run.name(), run.request.api_counter,
                                   run.result, run.services);
    co_await std::move(handler);
  }
}

boost::asio::awaitable<InterfaceResult> interface_run(
    RunRequest request, std::optional<std::vector<DeferredAction>> saved,
    std::shared_ptr<const RunServices> services) {
  InterfaceRun run{.request = std::move(request), .saved = std::move(saved),
                   .services = std::move(services)};
  run.result.run_uuid = new_uuid_v7();
  run.result.interface_name = run.name();
  // The caller's note when it wants to learn why the run failed, else the run's own.
  if (!run.request.unread) run.request.unread = std::make_shared<templates::UnreadSources>();
  if (auto refused = refuse_foreign_organization(run)) co_return std::move(*refused);
  run.owner = run_owner(run.services->run_mode, run.organization.uuid);
  // A run of a configuration under an open trace window is recorded in full.
  run.traced = trace_window_for(run.config(), run.organization.uuid);
  SpanGuard span(start_run_span(run));
  if (auto refused = refuse_clock_before_epoch(run)) co_return std::move(*refused);
  find_interface(run);
  if (run.interface) {
    auto running = run_found_interface(run, span);
    if (auto early = co_await std::move(running)) co_return std::move(*early);
  } else {
    answer_missing_interface(run);
  }
  seal_answer(run);
  // An open trace window sees the answer before the log rows and the error handler run.
  capture_traced_run(run.config(), run.organization.uuid, run.result);
  auto finishing = after_answer(run);
  co_await std::move(finishing);
  co_return std::move(run.result);
}

std::mutex& limit_mutex() {
  static std::mutex m;
  return m;
}

// Keys of the handler limit kept before the past minutes' go.
constexpr std::size_t kOnErrorKeysKept = 4096;

std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>>& limit_store() {
  static std::unordered_map<std::string, std::pair<std::uint64_t, std::uint32_t>> store;
  return store;
}

boost::asio::awaitable<void> run_on_error_handler(RunRequest request,
                                                  std::shared_ptr<const RunServices> services) {
  std::string config_name = request.config->name;
  std::string handler = request.interface_name;
  auto op = run_interface(std::move(request), services);
  auto result = co_await std::move(op);
  std::uint16_t code = result.http_code.value_or(200);
  if (code < 200 || code > 299) {
    CORVANE_WARN(kTarget, "on_error: handler run failed", {"config", config_name},
                 {"handler", handler}, {"http_code", code});
  }
}

}  // namespace

void capture_traced_run(const config::IntegrationConfig& config,
                        const std::optional<Uuid>& organization, const InterfaceResult& result) {
  if (!config.cx_uuid) return;
  auto* cache = cache::global_cache().value_or(nullptr);
  if (cache == nullptr) return;
  if (!organization) return;
  auto slot = trace::take_trace_slot(*config.cx_uuid, *organization);
  if (!slot) return;
  // The cache's own limits may refuse the record; the run is not affected.
  (void)cache->add_message(*organization, trace::capture_key(*config.cx_uuid),
                           records::write_interface_result_json(result), slot->period,
                           slot->count);
}

boost::asio::awaitable<InterfaceResult> run_interface(RunRequest request,
                                                      std::shared_ptr<const RunServices> services) {
  auto op = interface_run(std::move(request), std::nullopt, std::move(services));
  co_return co_await std::move(op);
}

boost::asio::awaitable<InterfaceResult> resume_interface_run(
    RunRequest request, std::vector<DeferredAction> saved_actions,
    std::shared_ptr<const RunServices> services) {
  request.parent_trace_context.reset();
  request.outer_records.reset();
  request.road.reset();
  auto op = interface_run(std::move(request), std::move(saved_actions), std::move(services));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> write_interface_log(
    const InterfaceResult& result, const config::IntegrationConfig& config,
    std::string organization_uuid, const std::optional<config::InterfaceResponse>& response,
    const RunServices& services) {
  if (!response || !response->logs) co_return;
  for (const auto& entry : *response->logs) {
    if (!entry.database) continue;
    std::optional<std::uint16_t> code = result.http_code;
    bool success = !code || (*code >= 100 && *code <= 299);
    bool matches = entry.on == config::InterfaceLogOn::Any ||
                   (entry.on == config::InterfaceLogOn::Error && !success) ||
                   (entry.on == config::InterfaceLogOn::Success && success);
    if (!matches) continue;
    // Failures before the statement end this entry silently.
    if (!config.global || !config.global->databases) continue;
    if (!config.global->databases->contains(*entry.database)) continue;
    switch (services.run_mode) {
      case RunMode::Server: case RunMode::Cli: case RunMode::Lambda:
      case RunMode::ManagedServer: case RunMode::ManagedContainer: case RunMode::LambdaManaged:
        break;
      default: continue;  // "unknown run mode"
    }
    if (!services.run_log_statement) continue;
    std::string text = records::write_interface_result_json(result);
    boost::json::value record;
    if (auto parsed = json::read_json(text)) {
      record = std::move(*parsed);
    } else {
      record = boost::json::value(text);
    }
    auto ended = std::chrono::system_clock::time_point(std::chrono::milliseconds(result.end_time));
    // The row's time of logging is the run's end; the kind word is not a timestamp.
    std::vector<boost::json::value> params = {
        boost::json::value(to_string(result.run_uuid)),
        boost::json::value("response"),
        std::move(record),
        config.cx_uuid ? boost::json::value(*config.cx_uuid) : boost::json::value(),
        boost::json::value(config.name),
        boost::json::value(rfc3339::format_utc(ended, rfc3339::Fraction::Auto,
                                               rfc3339::UtcMark::PlusZeros))};
    auto op = services.run_log_statement(*entry.database, std::string(kLogStatement),
                                         std::move(params), config, organization_uuid);
    auto done = co_await std::move(op);
    if (!done && done.error() != "failed to run DB connection") {
      CORVANE_ERROR(kTarget, "query failed", {"error", done.error()});
    }
  }
}

boost::json::object failure_record(const config::IntegrationConfig& config,
                                   const std::string& interface_name,
                                   const InterfaceResult& result,
                                   std::chrono::system_clock::time_point at) {
  return boost::json::object{
      {"config", config.name},
      {"interface", interface_name},
      {"http_code", result.http_code.value_or(200)},
      {"run_uuid", to_string(result.run_uuid)},
      {"at", rfc3339::format_utc(at, rfc3339::Fraction::Auto, rfc3339::UtcMark::PlusZeros)},
      {"data", result.data}};
}

bool on_error_admit(const std::string& key, std::uint32_t limit, std::uint64_t minute) {
  if (limit == 0) return false;
  std::lock_guard lock(limit_mutex());
  auto& store = limit_store();
  // Only this minute's counts decide anything; the others go once the store has grown, so that
  // configurations run once (such as submitted ones) leave nothing behind.
  if (store.size() >= kOnErrorKeysKept) {
    std::erase_if(store, [&](const auto& entry) { return entry.second.first != minute; });
  }
  auto found = store.find(key);
  if (found == store.end() || found->second.first != minute) {
    store[key] = {minute, 1};
    return true;
  }
  if (found->second.second < limit) {
    ++found->second.second;
    return true;
  }
  return false;
}

boost::asio::awaitable<void> handle_on_error(RunOrganization organization,
                                             std::string environment,
                                             std::shared_ptr<const config::IntegrationConfig> config,
                                             std::string interface_name,
                                             std::shared_ptr<telemetry::ApiCounter> api_counter,
                                             const InterfaceResult& result,
                                             std::shared_ptr<const RunServices> services) {
  if (!config->on_error) co_return;
  const auto& on_error = *config->on_error;
  std::uint16_t code = result.http_code.value_or(200);
  if (on_error.status) {
    bool listed = false;
    for (auto s : *on_error.status) listed = listed || s == code;
    if (!listed) co_return;
  } else if (code >= 200 && code <= 299) {
    co_return;
  }
  if (on_error.interface == interface_name) {
    CORVANE_WARN(kTarget, "on_error: the handler interface failed; not handling its own failure",
                 {"config", config->name}, {"interface", interface_name});
    co_return;
  }
  if (!config->interfaces.contains(on_error.interface)) {
    CORVANE_WARN(kTarget, "on_error: no such interface in this config", {"config", config->name},
                 {"handler", on_error.interface});
    co_return;
  }
  // Each owner's configurations count apart: two organizations' configurations of one name (a
  // submitted one has no UUID) never spend each other's handler runs.
  std::string key = run_owner(services->run_mode, organization.uuid).key();
  key += '|';
  key += config->cx_uuid ? *config->cx_uuid : config->name;
  std::uint32_t limit = on_error.max_per_minute.value_or(12);
  auto now = std::chrono::system_clock::now();
  auto minute = static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count(), 0));
  if (!on_error_admit(key, limit, minute)) {
    CORVANE_WARN(kTarget,
                 "on_error: rate limit reached this minute; handler skipped (the failure is still "
                 "logged)",
                 {"config", config->name}, {"handler", on_error.interface}, {"limit", limit});
    co_return;
  }
  RunRequest handler;
  handler.organization_uuid = std::move(organization.text);
  handler.environment = std::move(environment);
  handler.interface_name = on_error.interface;
  handler.config = config;
  handler.api_counter = std::move(api_counter);
  handler.input.method = "POST";
  handler.input.body = failure_record(*config, interface_name, result, now);
  // The node runs the handler on a failure it saw, with a record of its own making: no client
  // asked for it.
  handler.input.caller = templates::RunCaller::Node;
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = run_on_error_handler(std::move(handler), std::move(services));
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

}  // namespace corvane::runners
