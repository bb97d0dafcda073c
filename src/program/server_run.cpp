#include "program/server_run.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/global_cache.hpp"
#include "config/types/integration_config.hpp"
#include "core/io_lanes.hpp"
#include "core/log.hpp"
#include "databases/registry.hpp"
#include "loading/watch_task.hpp"
#include "http_server/connection_limits.hpp"
#include "http_server/metrics.hpp"
#include "http_server/server.hpp"
#include "loading/config_registry.hpp"
#include "loading/config_watch.hpp"
#include "loading/hosted_configs.hpp"
#include "loading/interface_lookup.hpp"
#include "loading/left_out_report.hpp"
#include "loading/route_claims.hpp"
#include "mcp/http.hpp"
#include "mqtt/cache_seam.hpp"
#include "program/arguments.hpp"
#include "program/connectors.hpp"
#include "program/descriptor_parts.hpp"
#include "program/environment.hpp"
#include "program/housekeeping.hpp"
#include "program/mqtt_start.hpp"
#include "program/seam_check.hpp"
#include "program/shutdown.hpp"
#include "runners/fast_switches.hpp"
#include "deferred/detach.hpp"
#include "deferred/resume.hpp"
#include "deferred/run_store.hpp"
#include "runners/server_runs.hpp"
#include "realtime/mesh_endpoints.hpp"
#include "deferred/services.hpp"
#include "scheduler/scheduler_store.hpp"
#include "runners/interface_run.hpp"
#include "state/state_dispatch.hpp"
#include "scheduler/local_scheduler.hpp"
#include "websocket/routes.hpp"
#include "websocket/startup.hpp"

namespace corvane::program {

namespace {

class RegistryMetricsRecorder final : public runners::MetricsRecorder {
 public:
  void counter_add(const std::string& name, const runners::MetricLabels& labels,
                   std::uint64_t n) override {
    http_server::record_counter(name, labels, static_cast<double>(n));
  }
  void gauge_set(const std::string& name, const runners::MetricLabels& labels,
                 double v) override {
    http_server::record_gauge(name, labels, v);
  }
  void histogram_record(const std::string& name, const runners::MetricLabels& labels,
                        double v) override {
    http_server::record_histogram(name, labels, v);
  }
};

// The route table's configurations: those of the registry's lookup, in its order.
std::vector<std::shared_ptr<const config::IntegrationConfig>> registry_configs() {
  const auto configs = loading::config_registry().lookup()->configs();
  return {configs.begin(), configs.end()};
}

// Keeps the serving task alive; the process ends through the Ctrl-C handler or an exit.
boost::asio::awaitable<void> serve_forever() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (true) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::shared_ptr<runners::MetricsRecorder> registry_metrics_recorder() {
  return std::make_shared<RegistryMetricsRecorder>();
}

std::expected<http_server::ServerOptions, std::string> server_options(
    const Arguments& arguments, std::shared_ptr<const runners::RunServices> services) {
  http_server::ServerOptions options;
  if (arguments.address) options.address = *arguments.address;
  if (arguments.port) {
    if (*arguments.port < 0 || *arguments.port > 65535) {
      return std::unexpected("invalid port " + std::to_string(*arguments.port) +
                             ": a port is a number from 0 to 65535");
    }
    options.port = static_cast<std::uint16_t>(*arguments.port);
  }
  if (arguments.metrics_address) options.metrics_address = *arguments.metrics_address;
  options.limits = http_server::connection_limits_from_environment();
  options.docs_title = arguments.docs_title;
  options.docs_description = arguments.docs_description;
  // The roads of the server's runs, with what its run services fix (known answers are the
  // self-hosted node's alone, and no run under `--run-tests` takes one).
  options.roads = runners::road_settings(*services);
  options.configs = registry_configs;
  options.configs_generation = &loading::configs_generation;
  options.configs_changed = &loading::on_configs_changed;
  // The registry exists from the start and is filled before the server starts.
  options.readiness = [] { return std::optional<std::size_t>(loading::config_registry().size()); };
  options.runner = runners::interface_runner(services);
  options.known_answer = runners::known_answers(services);
  options.known_answer_at_once = runners::known_answers_at_once();
  // The self-hosted server admits every detached run under the empty organisation key.
  options.start_detached = [services](http_server::RunRequest request)
      -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    deferred::DetachedRun run;
    run.counter = request.api_counter;
    run.labels.organization = request.organization;
    run.labels.configuration =
        request.config && request.config->cx_uuid ? *request.config->cx_uuid : "unknown";
    run.labels.environment = request.environment.empty() ? "production" : request.environment;
    run.started = request.started;
    run.request = runners::to_run_request(std::move(request));
    run.services = services;
    auto executor = co_await boost::asio::this_coro::executor;
    co_return deferred::spawn_detached_run(executor, "", std::move(run));
  };
  options.resume = [](std::string org, std::string token, std::string body)
      -> boost::asio::awaitable<http_server::JsonReply> {
    auto op = deferred::answer_resume_callback(std::move(org), std::move(token), std::move(body));
    auto answer = co_await std::move(op);
    co_return http_server::JsonReply{answer.status, std::move(answer.body)};
  };
  // One request counter for the process, shared by the routes and the MCP endpoint.
  options.api_counter = std::make_shared<telemetry::ApiCounter>();
  // MCP replies carry the run's data: a finished body text is for the HTTP route alone.
  options.mcp = mcp::make_mcp_handler({options.configs, runners::interface_runner(services, false)});
  options.mesh = [](std::string path, std::string body)
      -> boost::asio::awaitable<http_server::HttpResponse> {
    auto op = realtime::answer_mesh_request(std::move(path), std::move(body));
    auto reply = co_await std::move(op);
    co_return http_server::HttpResponse{
        reply.status, {{"content-type", std::move(reply.content_type)}}, std::move(reply.body)};
  };
  return options;
}

boost::asio::awaitable<CommandResult> run_server(const Arguments& arguments) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& io = static_cast<boost::asio::io_context&>(
      boost::asio::query(executor, boost::asio::execution::context));

  // The request counter of the process, the message cache of the network policies' rate limits
  // and the cached lookups (the MQTT system's included), the housekeeping and Ctrl-C.
  auto counter = std::make_shared<telemetry::ApiCounter>();
  cache::init_global_cache();
  mqtt::use_process_cache();
  boost::asio::co_spawn(executor, housekeeping_ticker(), boost::asio::detached);
  if (auto installed = install_ctrl_c_handler(CtrlCVariant::Server); !installed) {
    co_return std::unexpected(installed.error());
  }
  state::warn_if_clustered_memory_state(RunMode::Server);
  // The configurations' databases open once, before serving; a failure is logged and its entry
  // connects on first use.
  auto connecting = databases::connect_interface_databases(RunMode::Server);
  co_await std::move(connecting);

  auto services = make_run_services(RunMode::Server);
  services->metrics = registry_metrics_recorder();
  auto options = server_options(arguments, services);
  if (!options) co_return std::unexpected(options.error());
  options->api_counter = counter;

  // An interface that loses its route to another is named now, and again whenever a change of
  // the configurations makes a new clash, for as long as the server runs.
  auto clashes = std::make_shared<loading::RouteClashReport>();
  clashes->report();
  auto clash_updates = loading::on_configs_changed([clashes] { clashes->report(); });
  // So is what two files of one configuration name leave out of the later one.
  auto left_out = std::make_shared<loading::LeftOutReport>();
  left_out->report();
  auto left_out_updates = loading::on_configs_changed([left_out] { left_out->report(); });

  // The self-hosted server, in its order: the documentation, the scheduler, the notice of hosted
  // configurations, the realtime system, the descriptor budget, the watcher, then the MQTT
  // system, the listener, the router and the metrics.
  http_server::prepare_self_hosted_server(io, *options);

  // The scheduler database; its pool becomes the durable run store of suspended runs.
  scheduler::SchedulerStoreOptions store_options;
  store_options.attach_run_store = &deferred::attach_run_store;
  auto set_up = scheduler::set_up_scheduler_store(std::move(store_options));
  scheduler::set_scheduler_db(co_await std::move(set_up));
  // The cron scheduler with the resumer of suspended runs, on the server's request counter.
  auto starting = scheduler::start_scheduler({services, counter});
  if (auto started = co_await std::move(starting); !started) {
    co_return std::unexpected(started.error());
  }
  CORVANE_INFO("corvane_scheduler", "self-hosted scheduler started");

  loading::report_hosted_configs(arguments.config_ids);

  // The realtime hub and the WebSocket routes, ready before the server serves.
  auto ws_starting = websocket::init_websocket_system(io);
  co_await std::move(ws_starting);
  options->websocket = websocket::build_ws_router(false, services);

  // The process is up but for its watcher and listeners: what it holds now is counted, and the
  // listeners' parts are sized from what the limit leaves, before any of them opens (the
  // watcher's and the listening sockets come out of the rest of the process).
  if (auto sized = size_descriptor_parts(); !sized) co_return std::unexpected(sized.error());
  options->limits->max_connections = http_server::connection_cap_from_environment();

  if (arguments.config_dir) {
    // The watch is set up before the listener serves, so that no edit made once the server
    // answers goes unseen; reading, expanding and compiling a changed file is the runtime's
    // background work: a large configuration never holds up the requests of a lane.
    loading::start_watching_config_dir(core::background_context(io).get_executor(),
                                       *arguments.config_dir);
  }
  start_mqtt_detached(executor, services, counter, options->address);

  report_empty_seams(RunMode::Server, *services, &*options);
  auto server = http_server::start_self_hosted_server(io, std::move(*options));
  // Ctrl-C: the requests being answered are answered and the detached runs in flight waited
  // for (those past their bound cut), beside the MQTT system's wind-down.
  add_ctrl_c_wind_down([] { http_server::drain_listeners(kRequestDrainBound); });
  add_ctrl_c_wind_down(
      [bound = deferred::detached_stop_bound()] { deferred::stop_detached_runs(bound); });
  auto serving = serve_forever();
  co_await std::move(serving);
  co_return 0;
}

}  // namespace corvane::program
