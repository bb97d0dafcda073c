#include "program/managed_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "cache/global_cache.hpp"
#include "core/env_settings.hpp"
#include "core/fail.hpp"
#include "core/log.hpp"
#include "core/log_setup.hpp"
#include "core/sealed_config.hpp"
#include "databases/registry.hpp"
#include "deferred/detach.hpp"
#include "runners/server_runs.hpp"
#include "telemetry/api_counter.hpp"
#include "http_server/listener.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/pollers.hpp"
#include "managed_api/request_handler.hpp"
#include "managed_api/server.hpp"
#include "managed_api/settings.hpp"
#include "managed_mode/capture.hpp"
#include "managed_mode/capture_sink.hpp"
#include "managed_mode/db_cleanup.hpp"
#include "managed_mode/scheduler_cycle.hpp"
#include "managed_mode/tenant_map.hpp"
#include "mqtt/cache_seam.hpp"
#include "mqtt/system.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "program/connectors.hpp"
#include "program/descriptor_parts.hpp"
#include "program/housekeeping.hpp"
#include "program/seam_check.hpp"
#include "program/shutdown.hpp"
#include "runners/process_services.hpp"
#include "template_sources/hosted_variables.hpp"
#include "template_sources/variable_sources.hpp"
#include "scheduler/managed_worker.hpp"
#include "websocket/dispatch.hpp"

namespace corvane::program {

namespace {

constexpr const char* kTarget = "corvane_run_modes::server_managed";

// How long Ctrl-C waits for captured records to reach the log store, and for the MQTT system.
constexpr auto kCaptureDrainBound = std::chrono::seconds(5);
constexpr auto kMqttWindDownBound = std::chrono::seconds(10);

std::once_flag g_region_once;
std::string g_region = "unknown";

std::expected<std::string, std::string> text_member(const boost::json::object& bundle,
                                                    std::string_view name) {
  const auto* member = bundle.if_contains(name);
  if (member == nullptr) {
    return std::unexpected("the sealed configuration has no \"" + std::string(name) + "\"");
  }
  if (!member->is_string()) {
    return std::unexpected("the sealed configuration's \"" + std::string(name) +
                           "\" is not a string");
  }
  return std::string(member->get_string());
}

// The sealed bundle's value copied under its shared lock; a start-up stop without one.
boost::json::value sealed_bundle_or_stop() {
  const core::DecryptedConfig* bundle = core::decrypted_config();
  if (bundle == nullptr) {
    fail_start("the sealed configuration is not loaded: set __CX_DEC_CFG to the sealed bundle");
  }
  std::shared_lock lock(bundle->lock);
  return bundle->value;
}

template <class Slot>
boost::asio::awaitable<std::optional<postgres::PgPool>> build_pool(const ControlPlaneMembers& m,
                                                                   std::uint16_t port,
                                                                   std::string dbname,
                                                                   Slot install) {
  auto database = control_plane_database(m.host, port, m.user, m.pass, std::move(dbname));
  const auto share = postgres::control_plane_owner_share(database.max_open_conns.value_or(1));
  // The control plane is the node's own store, which the egress policy never checks.
  const postgres::PgPoolOptions options{.owner_share = share, .reach = core::Reach::Node};
  auto building = postgres::build_pg_pool(std::move(database), options);
  auto pool = co_await std::move(building);
  // A failed build leaves its slot empty; each user reports its own error later.
  if (!pool) co_return std::nullopt;
  install(*pool);
  co_return std::move(*pool);
}

template <class Task>
void spawn(const boost::asio::any_io_executor& executor, Task task) {
  boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
}

}  // namespace

std::expected<ControlPlaneMembers, std::string> control_plane_members(
    const boost::json::value& bundle) {
  if (!bundle.is_object()) return std::unexpected(std::string("the sealed configuration is not an object"));
  const auto& object = bundle.get_object();
  ControlPlaneMembers members;
  auto host = text_member(object, "db_host");
  if (!host) return std::unexpected(host.error());
  members.host = std::move(*host);
  const auto* port = object.if_contains("db_port");
  if (port == nullptr) return std::unexpected(std::string("the sealed configuration has no \"db_port\""));
  if (!port->is_int64() && !port->is_uint64()) {
    return std::unexpected(std::string("the sealed configuration's \"db_port\" is not an integer"));
  }
  const bool in_range = port->is_uint64() ? port->get_uint64() <= 65535
                                          : port->get_int64() >= 0 && port->get_int64() <= 65535;
  if (!in_range) {
    const std::string shown = port->is_uint64() ? std::to_string(port->get_uint64())
                                                : std::to_string(port->get_int64());
    return std::unexpected("the sealed configuration's \"db_port\" " + shown +
                           " is not a port number (0 to 65535)");
  }
  members.port = static_cast<std::uint16_t>(port->is_uint64() ? port->get_uint64()
                                                               : static_cast<std::uint64_t>(port->get_int64()));
  auto user = text_member(object, "db_user");
  if (!user) return std::unexpected(user.error());
  members.user = std::move(*user);
  auto pass = text_member(object, "db_pass");
  if (!pass) return std::unexpected(pass.error());
  members.pass = std::move(*pass);
  return members;
}

boost::asio::awaitable<void> run_server_managed() {
  // 1-2. Log output.
  const auto level = env::text_setting("CORVANE_LOG_LVL");
  log::init_logger(std::string_view(level ? *level : std::string("info")), RunMode::ManagedServer);
  CORVANE_INFO(kTarget, "running as managed server");
  if (auto room = check_descriptor_room(); !room) fail_start(room.error());

  // 3. Region.
  bool region_set = false;
  std::call_once(g_region_once, [&] {
    g_region = env::text_setting("REGION").value_or("unknown");
    region_set = true;
  });
  if (!region_set) fail_start("Failed to set REGION");
  websocket::set_node_region(g_region);  // the region label of the WebSocket frames' counts

  // 4. Master key of hosted variables, with the bundle's nonce for the template engine's
  //    hosted-variable source.
  std::optional<template_sources::MasterKey> master_key;
  if (std::getenv("__CX_DEC_CFG") != nullptr) {
    const auto bundle = sealed_bundle_or_stop();
    if (!bundle.is_object()) fail_start("the sealed configuration is not an object");
    auto key = text_member(bundle.get_object(), "mvkey");
    if (!key) fail_start(key.error());
    if (auto nonce = text_member(bundle.get_object(), "nonce")) {
      master_key = template_sources::MasterKey{std::move(*key), std::move(*nonce)};
    }
  }

  // 5. Global cache from its own settings; the MQTT system's cached verdicts and lookups too.
  cache::init_global_cache();
  mqtt::use_process_cache();

  // 6. The two pools. The members are checked before either is built.
  CORVANE_DEBUG(kTarget, "establishing postgres connection");
  auto members = control_plane_members(sealed_bundle_or_stop());
  if (!members) fail_start(members.error());
  auto cluster = build_pool(*members, 5432, "repmgr",
                            [](const postgres::PgPool& pool) { postgres::install_cluster_status_pool(pool); });
  co_await std::move(cluster);
  auto control = build_pool(*members, members->port, "postgres", [](const postgres::PgPool& pool) {
    postgres::install_control_plane_pool(pool);
    managed_api::set_control_plane_pool(pool);
  });
  auto control_pool = co_await std::move(control);

  template_sources::ProcessFacts facts;
  facts.run_mode = RunMode::ManagedServer;
  facts.state_routing.run_mode = RunMode::ManagedServer;
  facts.control_plane_pool = control_pool;
  facts.master_key = std::move(master_key);
  runners::install_process_services(std::move(facts));

  // 7. Capture tenant map.
  auto loading = managed_mode::load_capture_tenants();
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    CORVANE_WARN(kTarget,
                 "execution-capture tenant map unavailable \u2014 capture disabled until it loads",
                 {"error", loaded.error()});
  }

  // 8. Background tasks, never awaited.
  auto executor = co_await boost::asio::this_coro::executor;
  auto services = make_run_services(RunMode::ManagedServer);
  auto counter = std::make_shared<telemetry::ApiCounter>();
  spawn(executor, managed_mode::refresh_capture_tenants());
  spawn(executor, managed_mode::run_db_connection_cleanup());
  spawn(executor, housekeeping_ticker());
  spawn(executor, managed_mode::run_job_schedule_update_task());
  spawn(executor, managed_mode::run_scheduler_cycle_task());
  scheduler::WorkerServiceOptions worker;
  worker.services = services;
  worker.api_counter = counter;
  worker.region = g_region;
  spawn(executor, scheduler::start_worker_service(std::move(worker)));
  spawn(executor, managed_api::poll_config_invalidations());
  spawn(executor, managed_api::poll_module_invalidations());

  // 9. Ctrl-C and SIGTERM: the requests being answered are answered, the detached runs in flight
  // waited for (those past their bound cut; the bound counts from the stop), and then their
  // captured records flushed, while the MQTT system winds down; status 0.
  add_ctrl_c_wind_down([bound = deferred::detached_stop_bound()] {
    const auto stopped = std::chrono::steady_clock::now();
    http_server::drain_listeners(kRequestDrainBound);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopped);
    deferred::stop_detached_runs(std::max(bound - spent, std::chrono::milliseconds(0)));
    managed_mode::drain_capture_on_shutdown(kCaptureDrainBound);
  });
  add_ctrl_c_wind_down([] { mqtt::request_mqtt_shutdown_and_wait(kMqttWindDownBound); });
  if (auto installed = install_ctrl_c_handler(CtrlCVariant::ManagedServer); !installed) {
    fail_start(installed.error());
  }

  // 10. The descriptor budget, sized from what the process holds now, then the MQTT system.
  if (auto sized = size_descriptor_parts(); !sized) fail_start(sized.error());
  spawn(executor, mqtt::start_managed_mqtt_system(counter, services, g_region));

  // 11. Interface databases; failures are logged inside and do not stop the node.
  auto connecting = databases::connect_interface_databases(RunMode::ManagedServer);
  co_await std::move(connecting);

  // 12. The managed API server, which installs execution capture before it serves.
  managed_api::ManagedServerOptions options;
  // The managed server answers the compact JSON of a run's data, and captures that data.
  options.context.runner = runners::interface_runner(services, false);
  options.context.services = services;
  options.context.counter = counter;
  options.context.region = g_region;
  options.context.public_url = managed_api::managed_settings().public_url;
  options.install_capture = [counter](const boost::asio::any_io_executor& on) {
    return managed_mode::install_capture_for_api(on, counter, g_region);
  };
  report_empty_seams(RunMode::ManagedServer, *services, nullptr, &options);
  auto serving = managed_api::start_managed_api_server(std::move(options));
  co_await std::move(serving);
}

}  // namespace corvane::program
