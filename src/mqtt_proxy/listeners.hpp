#pragma once
// The proxy's outer shell: one listener for MQTT 3.1.1 clients and one for MQTT 5 clients, each
// handing every accepted connection to a task of its own, and the proxy object that the MQTT
// start-up builds from the settings and runs (statistics task, expiry task, both listeners).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt_proxy/admission.hpp"
#include "mqtt_proxy/registry.hpp"
#include "mqtt_proxy/settings.hpp"

namespace corvane::mqtt_proxy {

struct ListenerSettings {
  ExpiryDuration connection_expiry;
  std::string backend_host;
  std::uint64_t max_connections_per_org = 3;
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

// A socket bound to `address` (an IP address as written) and `port`, not listening yet: the port
// is the listener's, while clients that come find it closed until it listens. The error says
// "cannot listen on ADDRESS:PORT: " and why.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_proxy_listener(
    const boost::asio::any_io_executor& executor, const std::string& address, std::uint16_t port);

// Accepts on `acceptor`, as fast as connections come, until `shutdown` completes. A new
// connection that finds the share of `open` held, with no connection that may give way to it, is
// closed at once, with a warning at most every 10 s.
boost::asio::awaitable<void> run_proxy_listener(boost::asio::ip::tcp::acceptor acceptor,
                                                ListenerSettings settings, SignalWait shutdown);

// Waits for the shutdown; no statistics file is written.
boost::asio::awaitable<void> run_stats_export(SignalWait shutdown);

struct MqttProxy {
  // The address the listeners bind: "0.0.0.0" (every IPv4 interface) unless the server names one.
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

  // The listening sockets of MQTT 3.1.1 and 5 clients.
  struct Listening {
    boost::asio::ip::tcp::acceptor v4;
    boost::asio::ip::tcp::acceptor v5;
  };
  // Both listeners bound on the listen address (bind_proxy_listener), before anything runs: the
  // first that cannot be bound is the error.
  std::expected<Listening, std::string> bind(const boost::asio::any_io_executor& executor) const;
  // Both made to listen (backlog 128), once the proxy is about to accept.
  std::expected<void, std::string> listen(Listening& listening) const;

  // Spawns the statistics task, the expiry task and the two listeners' accept loops, each with its
  // own wait on proxy_shutdown, and returns when both have ended. The listeners share one bound on
  // the connections still without their CONNECT and one cap on all their connections.
  boost::asio::awaitable<void> run(Listening listening) const;
};

}  // namespace corvane::mqtt_proxy
