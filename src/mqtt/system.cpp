#include "mqtt/system.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/fail.hpp"
#include "core/join_all.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "telemetry/api_counter.hpp"
#include "mqtt/auth.hpp"
#include "mqtt/broker.hpp"
#include "mqtt/ingest.hpp"
#include "mqtt/internal_publisher.hpp"
#include "mqtt/log_targets.hpp"
#include "mqtt/managed_lookup.hpp"
#include "mqtt/retained.hpp"
#include "mqtt_proxy/admission.hpp"
#include "mqtt_proxy/listeners.hpp"
#include "mqtt_proxy/namespacing.hpp"
#include "mqtt_proxy/registry.hpp"
#include "mqtt_proxy/services.hpp"
#include "mqtt_proxy/settings.hpp"
#include "mqtt_proxy/subscription_policy.hpp"
#include "mqtt_proxy/termination.hpp"
#include "postgres/pool_slots.hpp"
#include "realtime/connections.hpp"
#include "realtime/mqtt_sink.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::mqtt {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The shutdown broadcast of the running system and whether its wind-down has finished.
struct ShutdownState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::shared_ptr<realtime::CloseSignal> broadcast;
  bool done = false;
};

ShutdownState& shutdown_state() {
  static ShutdownState state;
  return state;
}

// The bounds of the wind-down's waits.
constexpr auto kProxyStopBound = std::chrono::milliseconds(500);
constexpr auto kRetainedFlushBound = std::chrono::seconds(2);

std::once_flag g_counter_once;
std::shared_ptr<telemetry::ApiCounter> g_counter;

// The broker lives for the process once started. Never destroyed: its stop wakes the deliveries
// waiting on its sessions' links, on the runtime, which is gone by the time statics are destroyed.
std::mutex g_broker_mutex;
std::shared_ptr<Broker>& g_broker = *new std::shared_ptr<Broker>;

// Tells a stop waiting in request_mqtt_shutdown_and_wait that the wind-down has ended.
void report_shutdown_done() {
  auto& state = shutdown_state();
  {
    std::lock_guard lock(state.mutex);
    state.done = true;
  }
  state.done_cv.notify_all();
}

asio::awaitable<bool> anonymous_may_use(std::string organization, std::string filter) {
  auto reach = mqtt_proxy::anonymous_reach(mqtt_proxy::proxy_services(), std::move(organization),
                                           std::move(filter));
  co_return co_await std::move(reach) == mqtt_proxy::AnonymousReach::Allowed;
}

// A listener of the system that cannot be bound ends the start, as the HTTP listener's does:
// `who` and the error name the address and why, the settings name the ports.
[[noreturn]] void fail_to_listen(std::string_view who, const std::string& error,
                                 std::string_view v4_setting, std::uint16_t v4_port,
                                 std::string_view v5_setting, std::uint16_t v5_port) {
  fail_start(fmt::format("the MQTT {} {} ({} is {}, {} {})", who, error, v4_setting, v4_port,
                         v5_setting, v5_port));
}

// The broker, started; its login checks, which the proxy takes its logins' turns at.
asio::awaitable<std::shared_ptr<LoginChecks>> start_backend_broker(bool enable_auth,
                                                                   bool namespacing) {
  CORVANE_INFO(kBrokerTarget, "MQTT Starting broker backend", {"enable_auth", enable_auth});
  const auto proxy = mqtt_proxy::proxy_settings();
  BrokerSettings settings;
  settings.v4_port = proxy.v4_backend_port;
  settings.v5_port = proxy.v5_backend_port;
  // Every mode authenticates: a self-hosted node by its password file.
  const auto auth = read_auth_settings(enable_auth);
  settings.v4_auth = make_auth_callback(mqtt_proxy::MqttProtocolVersion::V4, auth);
  settings.v5_auth = make_auth_callback(mqtt_proxy::MqttProtocolVersion::V5, auth);
  settings.refuse_without_login = enable_auth;
  settings.confine_to_username = namespacing;
  // With namespaces an anonymous client stays in its own namespace, where the proxy has judged
  // every publish; without them it shares every topic, so the broker judges its own clients too.
  if (!namespacing) settings.anonymous_may_use = &anonymous_may_use;
  settings.pending = {proxy.max_pending_connections, proxy.max_pending_per_address};
  // Within the MQTT system's share of the descriptors: the proxy's links and the node's own.
  settings.max_connections = mqtt_proxy::broker_connection_cap(settings.max_connections);
  settings.every_listener = true;
  CORVANE_INFO(kBrokerTarget, "MQTT starting unified backend broker",
               {"v4_port", settings.v4_port}, {"v5_port", settings.v5_port},
               {"host", "127.0.0.1"});
  CORVANE_INFO(kBrokerTarget, "Broker thread starting");
  auto started = Broker::start(co_await asio::this_coro::executor, std::move(settings));
  if (!started) {
    fail_to_listen("broker", started.error(), "CX_MQTT_V4_BACKEND_PORT", proxy.v4_backend_port,
                   "CX_MQTT_V5_BACKEND_PORT", proxy.v5_backend_port);
  }
  {
    std::lock_guard lock(g_broker_mutex);
    g_broker = std::move(*started);
  }
  CORVANE_INFO(kBrokerTarget, "MQTT waiting for broker to initialize");
  co_return auth.checks;
}

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<realtime::CloseSignal> broadcast) {
  auto waiting = broadcast->wait();
  co_await std::move(waiting);
}

// Waits for the shutdown broadcast, logs and cancels the task behind `abort` (when given). Runs
// on the strand of that task.
asio::awaitable<void> drop_on_shutdown(std::shared_ptr<realtime::CloseSignal> broadcast,
                                       std::shared_ptr<asio::cancellation_signal> abort,
                                       std::string_view message) {
  auto waiting = broadcast->wait();
  co_await std::move(waiting);
  CORVANE_INFO(kSystemTarget, message);
  if (abort) abort->emit(asio::cancellation_type::all);
}

// The proxy's services: the interface lookup of this mode, the intake, the retained store, the
// broker's login checks.
void install_proxy_services(std::shared_ptr<mqtt_proxy::IngestIntake> intake,
                            std::shared_ptr<const runners::RunServices> services,
                            std::shared_ptr<telemetry::ApiCounter> counter,
                            asio::any_io_executor executor, std::shared_ptr<LoginChecks> checks) {
  mqtt_proxy::ProxyServices proxy;
  proxy.subscription_allowed = [](std::string org, mqtt_proxy::InterfaceTopic topic)
      -> asio::awaitable<std::optional<mqtt_proxy::SubscriptionTarget>> {
    if (postgres::control_plane_pool() == nullptr) {
      co_return find_local_mqtt_config(topic.interface_name);
    }
    auto lookup = load_mqtt_org_config(std::move(org), topic.environment, topic.interface_name,
                                       std::string(), topic.trigger_name);
    auto found = co_await std::move(lookup);
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
  };
  proxy.private_interfaces = [] { return local_private_mqtt_interfaces(); };
  proxy.ingest_intake = std::move(intake);
  proxy.persist_retained_message = [executor](std::string org, std::string topic,
                                              std::string payload, std::uint8_t qos) {
    spawn_persist_retained(executor, std::move(org), std::move(topic), std::move(payload), qos);
  };
  proxy.run_services = std::move(services);
  proxy.api_counter = std::move(counter);
  if (checks) {
    proxy.login_turn = [checks](std::string address)
        -> asio::awaitable<std::shared_ptr<core::LinkToken>> {
      auto taking = checks->take_turn(std::move(address));
      auto turn = co_await std::move(taking);
      co_return turn ? std::move(*turn) : nullptr;
    };
  }
  mqtt_proxy::set_proxy_services(std::move(proxy));
}

}  // namespace

asio::awaitable<std::uint64_t> shutdown_mqtt_system() {
  CORVANE_INFO(kOpsTarget, "MQTT starting enhanced graceful shutdown");
  // The organizations are disconnected side by side; each termination is bounded.
  std::vector<asio::awaitable<std::uint64_t>> disconnects;
  for (const auto& summary : mqtt_proxy::connection_summaries()) {
    CORVANE_INFO(kOpsTarget, "Disconnecting connections for organization",
                 {"organization_uuid", summary.organization_uuid},
                 {"connection_count", summary.connection_count});
    disconnects.push_back(mqtt_proxy::disconnect_organization(summary.organization_uuid));
  }
  std::uint64_t total = 0;
  if (!disconnects.empty()) {
    auto all = core::join_all(co_await asio::this_coro::executor, std::move(disconnects));
    for (auto count : (co_await std::move(all)).results) total += count;
  }
  CORVANE_INFO(kOpsTarget, "Gracefully disconnected connections", {"total_disconnected", total});
  co_return total;
}

asio::awaitable<void> run_connection_monitor() {
  CORVANE_INFO(kRegistryTarget, "MQTT starting connection monitor");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    next += 30s;
    const auto stats = mqtt_proxy::global_stats();
    if (stats.total_connections > 0) {
      CORVANE_INFO(kRegistryTarget, "MQTT connection monitor status",
                   {"total_connections", stats.total_connections},
                   {"total_organizations", stats.total_organizations},
                   {"total_messages", stats.total_messages});
    }
    for (const auto& s : mqtt_proxy::connection_summaries()) {
      if (s.connection_count >= 3) {
        CORVANE_WARN(kRegistryTarget, "MQTT organization at connection limit",
                     {"organization_uuid", s.organization_uuid},
                     {"current_connections", s.connection_count}, {"limit", 3});
      }
    }
    const auto expiring = mqtt_proxy::expiring_connections(60);
    if (expiring.empty()) continue;
    CORVANE_WARN(kRegistryTarget, "MQTT connections expiring soon",
                 {"expiring_count", expiring.size()});
    for (const auto& e : expiring) {
      const std::string remaining = "Some(" + std::to_string(e.time_until_expiry_secs) + ")";
      CORVANE_WARN(kRegistryTarget, "MQTT connection expiring soon",
                   {"organization_uuid", e.organization_uuid}, {"client_id", e.client_id},
                   {"time_until_expiry_secs", remaining});
    }
  }
}

asio::awaitable<void> start_mqtt_system(MqttSystemOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto settings = mqtt_proxy::read_proxy_settings_from_env();
  CORVANE_INFO(kSystemTarget, "Starting MQTT System with Connection Tracking",
               {"v4_port", settings.v4_port}, {"v5_port", settings.v5_port},
               {"max_connections_per_org", settings.max_connections_per_org},
               {"connection_expiry_secs", settings.connection_expiry_secs},
               {"consumer_channel_capacity", settings.consumer_channel_capacity},
               {"enrich_wills", settings.enrich_wills}, {"enable_auth", options.enable_auth});
  mqtt_proxy::store_proxy_settings(settings);

  const bool forced = mqtt_proxy::org_namespacing_from_env();
  const bool enabled = options.enable_auth || forced;
  mqtt_proxy::set_org_namespacing_enabled(enabled);
  CORVANE_INFO(kNamespacingTarget, "MQTT org topic namespacing configured", {"enabled", enabled},
               {"managed", options.enable_auth}, {"forced", forced});
  std::call_once(g_counter_once, [&] { g_counter = options.counter; });

  auto broadcast = std::make_shared<realtime::CloseSignal>();
  {
    auto& state = shutdown_state();
    std::lock_guard lock(state.mutex);
    state.broadcast = broadcast;
    state.done = false;
  }

  // The proxy's ports are bound before anything runs (they listen once the proxy accepts), the
  // broker's as it starts: a port that cannot be bound ends the start.
  const auto proxy = mqtt_proxy::MqttProxy::from_settings(settings, options.listen_address);
  auto listening = proxy.bind(executor);
  if (!listening) {
    fail_to_listen("proxy", listening.error(), "CX_MQTT_V4_PORT", proxy.v4_listen_port,
                   "CX_MQTT_V5_PORT", proxy.v5_listen_port);
  }

  CORVANE_INFO(kSystemTarget, "Step 1: Starting backend MQTT broker");
  std::shared_ptr<LoginChecks> checks;
  {
    auto starting = start_backend_broker(options.enable_auth,
                                         mqtt_proxy::org_namespacing_enabled());
    checks = co_await std::move(starting);
  }
  {
    // The broker's settling pause; a stop asked for meanwhile ends it, and the start-up with it:
    // nothing after this point has started yet.
    auto settling = core::with_timeout(broadcast->wait(), options.broker_pause);
    co_await std::move(settling);
  }
  if (broadcast->fired()) {
    // The broker, once listening, keeps serving until the process ends.
    CORVANE_INFO(kSystemTarget, "Backend broker shutting down");
    CORVANE_INFO(kSystemTarget, "MQTT starting graceful shutdown sequence");
    auto shutting = shutdown_mqtt_system();
    co_await std::move(shutting);
    CORVANE_INFO(kSystemTarget, "Shutdown complete");
    report_shutdown_done();
    co_return;
  }
  CORVANE_DEBUG(kBrokerTarget, "MQTT broker startup complete",
                {"v4_backend_port", settings.v4_backend_port},
                {"v5_backend_port", settings.v5_backend_port});

  {
    auto starting = start_internal_publisher();
    co_await std::move(starting);
  }
  realtime::register_mqtt_publish_sink(make_internal_publisher_sink());
  {
    auto ensuring = ensure_retained_table();
    co_await std::move(ensuring);
    auto replaying = replay_retained_messages();
    co_await std::move(replaying);
  }

  CORVANE_INFO(kSystemTarget, "Step 2: Starting ingest worker pool");
  const auto stored = mqtt_proxy::proxy_settings();
  IngestContext context{options.counter, options.services, options.region};
  auto pool = start_ingest_pool(stored.consumer_workers, stored.consumer_intake_capacity, context);
  auto intake = co_await std::move(pool);
  install_proxy_services(intake, options.services, options.counter, executor, std::move(checks));

  CORVANE_INFO(kSystemTarget, "Step 3: Starting connection monitor");
  // The kept tasks run on one strand, where their cancellation signals are emitted too.
  auto tasks = asio::make_strand(executor);
  auto monitor_abort = std::make_shared<asio::cancellation_signal>();
  // Each completion keeps its signal until the task's frame has let go of the slot: the start-up
  // may end before the tasks it cancelled.
  asio::co_spawn(tasks, run_connection_monitor(),
                 asio::bind_cancellation_slot(monitor_abort->slot(),
                                              [monitor_abort](std::exception_ptr) {}));
  asio::co_spawn(tasks, drop_on_shutdown(broadcast, monitor_abort, "Connection monitor shutting down"),
                 asio::detached);

  CORVANE_INFO(kSystemTarget, "Step 4: Starting MQTT proxy with enhanced connection tracking");
  CORVANE_INFO(kProxyTarget, "Creating MQTT Proxy", {"v4_listen_port", proxy.v4_listen_port},
               {"v4_backend_port", proxy.v4_backend_port}, {"v5_listen_port", proxy.v5_listen_port},
               {"v5_backend_port", proxy.v5_backend_port}, {"backend_host", proxy.backend_host},
               {"max_connections_per_org", proxy.max_connections_per_org},
               {"connection_expiry_duration_secs", proxy.connection_expiry.secs});
  const auto reported = mqtt_proxy::proxy_settings();
  // No connection statistics are exported: the line names no file and no export period.
  CORVANE_INFO(kSystemTarget, "MQTT systems started successfully",
               {"mqtt_v4_port", reported.v4_port}, {"mqtt_v5_port", reported.v5_port},
               {"max_connections_per_org", reported.max_connections_per_org},
               {"default_expiry_duration_secs", reported.connection_expiry_secs});
  if (auto listened = proxy.listen(*listening); !listened) {
    fail_to_listen("proxy", listened.error(), "CX_MQTT_V4_PORT", proxy.v4_listen_port,
                   "CX_MQTT_V5_PORT", proxy.v5_listen_port);
  }
  auto proxy_abort = std::make_shared<asio::cancellation_signal>();
  auto proxy_done = std::make_shared<realtime::CloseSignal>();
  auto run_proxy = [](mqtt_proxy::MqttProxy p,
                      mqtt_proxy::MqttProxy::Listening l) -> asio::awaitable<void> {
    auto running = p.run(std::move(l));
    co_await std::move(running);
  };
  asio::co_spawn(tasks, run_proxy(proxy, std::move(*listening)),
                 asio::bind_cancellation_slot(proxy_abort->slot(),
                                              [proxy_abort, proxy_done](std::exception_ptr) {
                                                proxy_done->fire();
                                              }));
  asio::co_spawn(tasks, drop_on_shutdown(broadcast, nullptr, "Proxy shutting down"),
                 asio::detached);

  co_await wait_for_shutdown(broadcast);

  mqtt_proxy::proxy_shutdown().notify_all();
  CORVANE_INFO(kSystemTarget, "MQTT starting graceful shutdown sequence");
  {
    auto shutting = shutdown_mqtt_system();
    co_await std::move(shutting);
  }
  asio::dispatch(tasks, [proxy_abort] { proxy_abort->emit(asio::cancellation_type::all); });
  {
    // What a stop waits for, side by side and each bounded: the proxy's task (its listeners
    // closed) and the retained messages still being written to the database.
    std::vector<asio::awaitable<void>> winding;
    winding.push_back([](std::shared_ptr<realtime::CloseSignal> done) -> asio::awaitable<void> {
      auto ended = core::with_timeout(done->wait(), kProxyStopBound);
      co_await std::move(ended);
    }(proxy_done));
    winding.push_back(finish_retained_writes(kRetainedFlushBound));
    auto all = core::join_all(executor, std::move(winding));
    co_await std::move(all);
  }
  CORVANE_INFO(kSystemTarget, "Shutdown complete");
  report_shutdown_done();
}

asio::awaitable<void> start_self_hosted_mqtt_system(
    std::shared_ptr<const runners::RunServices> services,
    std::shared_ptr<telemetry::ApiCounter> counter, std::string listen_address) {
  MqttSystemOptions options;
  options.counter = counter ? std::move(counter) : std::make_shared<telemetry::ApiCounter>();
  options.services = std::move(services);
  options.enable_auth = false;
  options.listen_address = std::move(listen_address);
  auto running = start_mqtt_system(std::move(options));
  co_await std::move(running);
}

asio::awaitable<void> start_managed_mqtt_system(
    std::shared_ptr<telemetry::ApiCounter> counter,
    std::shared_ptr<const runners::RunServices> services, std::string region) {
  MqttSystemOptions options;
  options.counter = std::move(counter);
  options.services = std::move(services);
  options.region = std::move(region);
  options.enable_auth = true;
  auto running = start_mqtt_system(std::move(options));
  co_await std::move(running);
}

void request_mqtt_shutdown_and_wait(std::chrono::milliseconds bound) {
  auto& state = shutdown_state();
  std::unique_lock lock(state.mutex);
  if (!state.broadcast) return;
  CORVANE_INFO(kSystemTarget, "Received Ctrl+C, initiating graceful shutdown");
  state.broadcast->fire();
  state.done_cv.wait_for(lock, bound, [&] { return state.done; });
}

}  // namespace corvane::mqtt
