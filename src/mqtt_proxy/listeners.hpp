#pragma once
// The proxy's outer shell: one listener for MQTT 3.1.1 clients and one for MQTT 5 clients, each
// handing every accepted connection to a task of its own, and the proxy object that the MQTT
// start-up builds from the settings and runs (statistics task, expiry task, both listeners).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt_proxy/admission.hpp"
#include "mqtt_proxy/registry.hpp"
#include "mqtt_proxy/settings.hpp"

namespace corvane::mqtt_proxy {

struct ListenerSettings {
  // The address the listener binds: "0.0.0.0" (every IPv4 interface) unless the server names one.
  std::string listen_address = "0.0.0.0";
  ExpiryDuration connection_expiry;
  std::string backend_host;
  std::uint64_t max_connections_per_org = 3;
  std::uint16_t listen_port = 0;
  std::uint16_t backend_port = 0;
  bool use_idle_expiry = false;
  MqttProtocolVersion protocol = MqttProtocolVersion::V4;
  // The connections still without their CONNECT, shared by the proxy's listeners; without one the
  // listener keeps its own, bounded by the settings.
  std::shared_ptr<PendingConnections> pending;
  // The open connections of the proxy's listeners against their cap, shared like `pending`;
  // without one the listener keeps its own, capped by mqtt_connection_cap().
  std::shared_ptr<OpenConnections> open;
};

// Listens on the listen address and port (backlog 128) and accepts, as fast as connections come,
// until `shutdown` completes (success); an error when the listening socket cannot be set up.
// Past the cap of `open` a new connection is closed at once, with a warning at most every 10 s.
boost::asio::awaitable<std::expected<void, std::string>> run_proxy_listener(
    ListenerSettings settings, SignalWait shutdown);
// The accept loop on a listening socket made by the caller (tests bind port 0).
boost::asio::awaitable<void> run_proxy_listener(boost::asio::ip::tcp::acceptor acceptor,
                                                ListenerSettings settings, SignalWait shutdown);

// The listener tasks: run_proxy_listener with the given wait, logging a set-up failure.
boost::asio::awaitable<void> run_v4_proxy(ListenerSettings settings, SignalWait shutdown);
boost::asio::awaitable<void> run_v5_proxy(ListenerSettings settings, SignalWait shutdown);

// Waits for the shutdown; no statistics file is written.
boost::asio::awaitable<void> run_stats_export(SignalWait shutdown);

struct MqttProxy {
  std::string listen_address = "0.0.0.0";
  std::string backend_host;
  ExpiryDuration connection_expiry;
  std::uint64_t max_connections_per_org = 3;
  std::uint16_t v4_listen_port = 1883;
  std::uint16_t v4_backend_port = 11883;
  std::uint16_t v5_listen_port = 1884;
  std::uint16_t v5_backend_port = 11884;
  bool use_idle_expiry = false;

  std::uint64_t max_pending_connections = 1024;
  std::uint64_t max_pending_per_address = 128;

  // `listen_address` empty: every IPv4 interface.
  static MqttProxy from_settings(const ProxySettings& settings, std::string listen_address = {});

  // Spawns the statistics task, the expiry task and the two listeners, each with its own wait on
  // proxy_shutdown, and returns when both listeners have ended. The listeners share one bound on
  // the connections still without their CONNECT and one cap on all their connections.
  boost::asio::awaitable<void> run() const;
};

}  // namespace corvane::mqtt_proxy
