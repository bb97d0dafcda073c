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
#include "config/types/run_tenancy.hpp"
#include "core/infer_json.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/trace_registry.hpp"
#include "core/uuid.hpp"
#include "runners/borrowed.hpp"
#include "runners/fast_path.hpp"
#include "runners/fast_switches.hpp"
#include "runners/interface_params.hpp"
#include "runners/network_policy.hpp"
#include "runners/run_actions.hpp"
#include "runners/run_owner.hpp"
#include "runners/span_guard.hpp"
#include "telemetry/trace.hpp"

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

bool is_managed(RunMode mode) {
  return mode == RunMode::ManagedServer || mode == RunMode::ManagedContainer ||
         mode == RunMode::LambdaManaged;
}

// Whether a trace window of the run's organization is open for its configuration.
bool trace_window_for(const config::IntegrationConfig& config, std::string_view organization) {
  if (!config.cx_uuid) return false;
  auto org = parse_uuid(organization);
  return org && trace::trace_window_open(*config.cx_uuid, *org);
}

// The headers for the log, without the values of credentials.
boost::json::value loggable_headers(const std::optional<boost::json::value>& headers) {
  if (!headers || !headers->is_object()) return headers ? *headers : boost::json::value();
  boost::json::object out;
  for (const auto& [name, value] : headers->get_object()) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
        lower == "corvane-jwt") {
      continue;
    }
    out[name] = value;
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

// The interface's parameters applied to the request's input before any action runs; the
// refusal when they turn the run away.
boost::asio::awaitable<std::optional<ParamRefusal>> params_step(
    RunRequest& request, std::shared_ptr<const config::Interface> interface,
    const std::shared_ptr<const RunServices>& services) {
  RunContext run;
  run.config = request.config;
  run.interface = interface;
  run.interface_name = request.interface_name;
  run.organization_id = request.organization_uuid;
  run.environment = request.environment;
  // The engine reads the input the step writes: nothing else holds it, so it moves back.
  auto input = std::make_shared<templates::InputData>(std::move(request.input));
  run.input = input;
  run.services = services;
  auto applying = apply_interface_params(*interface, run, *input);
  auto refused = co_await std::move(applying);
  request.input = std::move(*input);
  co_return refused;
}

std::string_view output_name(config::InterfaceOutput o) {
  switch (o) {
    case config::InterfaceOutput::Http: return "http";
    case config::InterfaceOutput::Cli: return "cli";
    case config::InterfaceOutput::None: return "none";
  }
  return "cli";
}

boost::asio::awaitable<InterfaceResult> interface_run(
    RunRequest request, std::optional<std::vector<DeferredAction>> saved,
    std::shared_ptr<const RunServices> services) {
  InterfaceResult result;
  result.run_uuid = new_uuid_v7();
  result.interface_name = request.interface_name;
  const auto& config = *request.config;
  const std::string& config_name = config.name;
  if (is_managed(services->run_mode)) {
    // Everything the run reads and writes (state, databases, traces, parked runs, publishes) is
    // keyed by this one canonical organization.
    auto organization = config::managed_run_organization(config, request.organization_uuid);
    if (!organization) {
      CORVANE_WARN(kTarget, "managed run refused", {"interface_name", request.interface_name},
                   {"error", organization.error()});
      result.start_time = millis_since_epoch();
      result.data = boost::json::object{{"error", organization.error()}};
      result.http_code = 403;
      result.end_time = millis_since_epoch();
      co_return result;
    }
    request.organization_uuid = to_string(*organization);
  }
  // Whose share of the process-wide counters and caches the run counts in.
  const Owner owner = run_owner(services->run_mode, request.organization_uuid);
  // A run of a configuration under an open trace window is recorded in full.
  const bool traced = trace_window_for(config, request.organization_uuid);
  bool metrics_switch = config.expose_metrics.value_or(false) && !is_managed(services->run_mode);
  telemetry::StartOptions span_options;
  if (request.parent_trace_context) {
    span_options.parent = *request.parent_trace_context;
  } else if (request.current_trace_context) {
    span_options.parent = *request.current_trace_context;
  }
  // The span's name is only made where spans are recorded.
  std::string span_name;
  if (telemetry::tracer_installed()) {
    span_name = request.parent_trace_context ? std::string("run_actions::start")
                                             : request.interface_name + "::start";
  }
  SpanGuard span(telemetry::start_span(span_name, std::move(span_options)));
  if (span.span().recording()) {
    span.span().set_attribute("corvane.run_uuid",
                              telemetry::AttributeValue(to_string(result.run_uuid)));
    span.span().set_attribute("corvane.interface",
                              telemetry::AttributeValue(request.interface_name));
  }

  // The run starts when its request came in, where the caller read the clock for it.
  const auto now = request.started ? *request.started : std::chrono::system_clock::now();
  if (now.time_since_epoch().count() < 0) {
    result.data = boost::json::object{{"error", "system time error"}};
    result.http_code = 500;
    result.start_time = millis_since_epoch();
    result.end_time = millis_since_epoch();
    co_return result;
  }
  result.start_time = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  CORVANE_DEBUG(kTarget, "running config",
                {"config_uuid", config.cx_uuid ? std::string_view(*config.cx_uuid)
                                               : std::string_view("unset")},
                {"name", config_name}, {"interface_name", request.interface_name});
  boost::json::object timing;
  boost::json::object response;

  auto found = config.interfaces.find(request.interface_name);
  std::shared_ptr<const config::Interface> interface;
  if (found != config.interfaces.end()) interface = found->second;

  // A body the server handed over unparsed is parsed here, as the server would have: the run sees
  // the same body and keeps the raw text only where the interface reads it. The borrowed-request
  // evaluation reads the raw text itself and leaves the parse to the ordinary path.
  const bool borrowing = fastpath_borrow_enabled() && interface && interface->compiled &&
                         request.input.raw_body.has_value() && !params_apply(*interface);
  if (!borrowing) take_borrowed_body(request.input, interface.get());

  if (interface) {
    span.span().add_event("interface_found", {{"interface", request.interface_name}});
    CORVANE_TRACE(kTarget, "input payload", {"key", request.interface_name},
                  {"body", request.input.body ? *request.input.body : boost::json::value()},
                  {"headers", loggable_headers(request.input.headers)});
    if (config.network || interface->network) {
      const config::NetworkPolicy* cp = config.network ? &*config.network : nullptr;
      const config::NetworkPolicy* ip = interface->network ? &*interface->network : nullptr;
      cache::GlobalCache* counters = services->rate_limits;
      if (!counters) counters = cache::global_cache().value_or(nullptr);
      auto verdict = evaluate_network_policy(cp, ip,
                                             request.input.ip ? &*request.input.ip : nullptr,
                                             config_name, request.interface_name, owner, counters,
                                             services->geo.get());
      if (verdict.reason) {
        std::string_view level = policy_level_text(verdict.level);
        if (!verdict.passes) {
          CORVANE_DEBUG(kTarget, "request blocked by network policy",
                        {"interface_name", request.interface_name},
                        {"category", rule_kind_text(verdict.kind)}, {"level", level},
                        {"detail", *verdict.reason});
          const auto& deny = *verdict.deny_response;
          result.data = deny.body;
          result.headers = deny.headers;
          result.http_code = deny.status;
          result.end_time = millis_since_epoch();
          co_return result;
        }
        CORVANE_WARN(kTarget, "network policy match (monitor mode, not blocked)",
                     {"interface_name", request.interface_name},
                     {"category", rule_kind_text(verdict.kind)}, {"level", level},
                     {"detail", *verdict.reason});
      }
    }
    // A resumed run had its parameters applied when it first ran; its saved input holds them.
    if (!saved && params_apply(*interface)) {
      auto applying = params_step(request, interface, services);
      if (auto refused = co_await std::move(applying)) {
        CORVANE_DEBUG(kTarget, "request refused by the interface's params",
                      {"interface_name", request.interface_name}, {"error", refused->message});
        result.data = boost::json::object{{"error", refused->message}};
        result.http_code = refused->status;
        result.end_time = millis_since_epoch();
        co_return result;
      }
    }
    std::any extras;
    if (is_managed(services->run_mode) && services->connect_interface_databases) {
      auto started = std::chrono::steady_clock::now();
      auto op = services->connect_interface_databases(config, request.organization_uuid);
      auto connected = co_await std::move(op);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
      timing[config_name + ".db_conn.ms"] = std::max<std::int64_t>(ms, 0);
      extras = std::move(connected);
    }
    // The interface's own duration, from here, is read only where it is recorded.
    const bool timed_metrics = metrics_switch && services->metrics;
    const std::uint64_t run_start = timed_metrics ? millis_since_epoch() : 0;

    std::optional<RunOutcome> answered;
    std::optional<RecordList> continued;
    if (borrowing) {
      auto evaluating = evaluate_borrowed(*interface->compiled, *request.input.raw_body,
                                          millis_since_epoch(), *services, owner);
      auto envelope = co_await std::move(evaluating);
      if (envelope) {
        answered.emplace();
        answered->data = std::move(*envelope);
      } else {
        take_borrowed_body(request.input, interface.get());
      }
    } else if ((fastpath_enabled() ||
                (one_query_fastpath_enabled() && one_query_interface(*interface))) &&
               interface->compiled && !saved) {
      // A resumed run continues from its saved records, which only the action runner restores.
      FastPathRequest fast;
      fast.organization_uuid = request.organization_uuid;
      fast.environment = request.environment;
      fast.interface_name = request.interface_name;
      fast.config = request.config;
      fast.interface = interface;
      auto shared_input = std::make_shared<const templates::InputData>(std::move(request.input));
      fast.input = shared_input;
      fast.outer_records = request.outer_records;
      fast.extras = extras;
      fast.services = services;
      fast.finished_body_allowed = request.accepts_finished_body && !services->run_tests;
      fast.trace_flag = traced;
      auto running = run_fast_path(std::move(fast));
      auto fast_result = co_await std::move(running);
      if (fast_result.finished_body) {
        result.raw_body = std::move(fast_result.finished_body);
        answered.emplace();
      } else if (fast_result.outcome) {
        answered = std::move(fast_result.outcome);
      } else {
        continued = std::move(fast_result.continued);
        request.input = *shared_input;
      }
    }

    RunOutcome path;
    if (answered) {
      path = std::move(*answered);
    } else {
      RunActionsRequest actions;
      actions.input = std::move(request.input);
      actions.saved_actions = std::move(saved);
      actions.organization_id = request.organization_uuid;
      actions.config = request.config;
      actions.environment = request.environment;
      actions.interface_name = request.interface_name;
      actions.extras = std::move(extras);
      actions.outer_records = request.outer_records;
      actions.services = services;
      actions.trace = span.span().context();
      actions.continued = std::move(continued);
      auto op = run_actions(std::move(actions));
      path = co_await std::move(op);
    }

    if (timed_metrics) {
      MetricLabels labels = {{"config", config_name}, {"interface", request.interface_name}};
      services->metrics->counter_add("corvane_interface_requests_total", labels, 1);
      std::uint64_t end = millis_since_epoch();
      services->metrics->histogram_record("corvane_interface_duration_ms", labels,
                                          end >= run_start ? static_cast<double>(end - run_start)
                                                           : 0.0);
    }
    if (path.errors) {
      boost::json::array list;
      for (const auto& e : *path.errors) list.emplace_back(e);
      response["errors"] = std::move(list);
    }
    response["data"] = std::move(path.data);
    result.headers = std::move(path.headers);
    result.http_code = path.status;
    if (path.body) response["custom_body"] = json::infer_json_value(*path.body);

    auto output = interface->output.value_or(config::InterfaceOutput::Cli);
    if (output != config::InterfaceOutput::Http) {
      // The timing is only shown where the configuration asks for its metrics.
      if (config.metrics_enabled) {
        auto output_mark = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - output_mark)
                      .count();
        timing[config_name + "." + std::string(output_name(output)) + ".output.ms"] =
            std::max<std::int64_t>(ms, 0);
      }
      if (services->run_tests) {
        config::Assert block;
        block.tests = interface->tests;
        static const assertions::AssertServices no_services;
        const auto& assert_services = services->asserts ? *services->asserts : no_services;
        const auto* data_member = response.if_contains("data");
        boost::json::value data = data_member ? *data_member : boost::json::value();
        auto tests = assertions::run_asserts(std::nullopt, std::nullopt, data, block, nullptr,
                                             assert_services, owner);
        auto outcome = co_await std::move(tests);
        std::string word = outcome.failed.empty() ? "PASSED" : "FAILED";
        if (outcome.failed.empty()) {
          CORVANE_INFO(kTarget, "test results", {"name", request.interface_name}, {"result", word},
                       {"passed", outcome.passed.size()}, {"errors", outcome.failed.size()});
        } else {
          CORVANE_ERROR(kTarget, "test results", {"name", request.interface_name},
                        {"result", word}, {"passed", outcome.passed.size()},
                        {"errors", outcome.failed.size()});
        }
        boost::json::array passed, failed;
        for (const auto& p : outcome.passed) passed.emplace_back(p);
        for (const auto& f : outcome.failed) failed.emplace_back(f);
        boost::json::object line{{"config", config_name},
                                 {"interface", request.interface_name},
                                 {"result", word},
                                 {"passed", std::move(passed)},
                                 {"errors", std::move(failed)},
                                 {"output", response}};
        std::string text = json::to_text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }
    }
  } else {
    CORVANE_TRACE(kTarget, "interface not found", {"name", request.interface_name});
    // Callers default an absent status to success; a run of nothing is not one.
    result.http_code = 404;
  }

  result.end_time = millis_since_epoch();
  if (config.metrics_enabled) {
    timing[config_name + ".config.ms"] =
        result.end_time >= result.start_time ? result.end_time - result.start_time : 0;
    response["metrics"] = std::move(timing);
  }
  boost::json::value answer = std::move(response);
  if (const auto* custom = answer.get_object().if_contains("custom_body");
      custom && !custom->is_null()) {
    boost::json::value replacement = *custom;
    answer = std::move(replacement);
  }
  result.data = std::move(answer);
  // An open trace window sees the answer before the log rows and the error handler run.
  capture_traced_run(config, request.organization_uuid, result);

  // The run log and the error handler start only where they are configured.
  if (interface && interface->response && interface->response->logs) {
    auto op = write_interface_log(result, config, request.organization_uuid, interface->response,
                                  *services);
    co_await std::move(op);
  }
  if (config.on_error) {
    auto handler = handle_on_error(request.organization_uuid, request.environment, request.config,
                                   request.interface_name, request.api_counter, result, services);
    co_await std::move(handler);
  }
  co_return result;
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

void capture_traced_run(const config::IntegrationConfig& config, std::string_view organization_uuid,
                        const InterfaceResult& result) {
  if (!config.cx_uuid) return;
  auto* cache = cache::global_cache().value_or(nullptr);
  if (cache == nullptr) return;
  auto org = parse_uuid(organization_uuid);
  if (!org) return;
  auto slot = trace::take_trace_slot(*config.cx_uuid, *org);
  if (!slot) return;
  // The cache's own limits may refuse the record; the run is not affected.
  (void)cache->add_message(*org, trace::capture_key(*config.cx_uuid),
                           transforms::write_interface_result_json(result), slot->period,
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
    std::string text = transforms::write_interface_result_json(result);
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

boost::asio::awaitable<void> handle_on_error(std::string organization_uuid,
                                             std::string environment,
                                             std::shared_ptr<const config::IntegrationConfig> config,
                                             std::string interface_name,
                                             std::shared_ptr<void> api_counter,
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
  std::string key = run_owner(services->run_mode, organization_uuid).key();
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
  handler.organization_uuid = std::move(organization_uuid);
  handler.environment = std::move(environment);
  handler.interface_name = on_error.interface;
  handler.config = config;
  handler.api_counter = std::move(api_counter);
  handler.input.method = "POST";
  handler.input.body = failure_record(*config, interface_name, result, now);
  auto executor = co_await boost::asio::this_coro::executor;
  auto task = run_on_error_handler(std::move(handler), std::move(services));
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

}  // namespace corvane::runners
