#pragma once
// The MQTT system of a process: start-up in a fixed order (settings, namespacing, backend broker,
// internal publisher and its sink, retained-message replay, ingest workers, connection monitor,
// proxy), then a wait on the MQTT shutdown broadcast, which Ctrl-C sends; the graceful shutdown
// disconnects every registered client and stops the system's own tasks, every step bounded and
// the independent ones side by side, with no fixed pause.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::mqtt {

struct MqttSystemOptions {
  std::shared_ptr<telemetry::ApiCounter> counter;
  std::shared_ptr<const runners::RunServices> services;
  bool enable_auth = false;
  // The region label of the usage counters: the managed node's REGION, else "unknown".
  std::string region = "unknown";
  // Where the proxy's client listeners bind; empty: every IPv4 interface.
  std::string listen_address;
  // The fixed pause between starting the broker and starting the internal publisher.
  std::chrono::milliseconds broker_pause{3000};
};

// Runs until the shutdown broadcast and the wind-down after it.
boost::asio::awaitable<void> start_mqtt_system(MqttSystemOptions options);
// Self-hosted (`server`, `cli`): a new counter unless one is given, authentication of the
// password file.
boost::asio::awaitable<void> start_self_hosted_mqtt_system(
    std::shared_ptr<const runners::RunServices> services,
    std::shared_ptr<telemetry::ApiCounter> counter = nullptr, std::string listen_address = {});
boost::asio::awaitable<void> start_managed_mqtt_system(
    std::shared_ptr<telemetry::ApiCounter> counter,
    std::shared_ptr<const runners::RunServices> services, std::string region);

// The Ctrl-C step: logs, sends the shutdown broadcast and waits (at most `bound`) until the
// wind-down has logged "Shutdown complete". Returns at once when no MQTT system runs. Safe to
// call from any thread.
void request_mqtt_shutdown_and_wait(std::chrono::milliseconds bound);

// Disconnects every organization's registered connections; answers how many.
boost::asio::awaitable<std::uint64_t> shutdown_mqtt_system();

// The connection monitor: every 30 s, the totals, organizations at three or more connections
// and connections expiring within 60 s. Never ends by itself.
boost::asio::awaitable<void> run_connection_monitor();

}  // namespace corvane::mqtt
