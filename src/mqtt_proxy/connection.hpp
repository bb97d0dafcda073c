#pragma once
// One proxied connection from accept to clean-up: who the client is (its CONNECT, read whole
// within 3 seconds and at most 16 KiB long), the per-organization connection limit (a refusal CONNACK over it), the
// backend connection, the registry record and shutdown channel, and the runner with its two copy
// directions: client to backend through the packet processing, backend to client through the
// delivery relay (namespace prefix stripped, deliveries through wildcards authorized).
//
// Every task of a connection runs on the strand of its client socket.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt_proxy/admission.hpp"
#include "mqtt_proxy/registry.hpp"

namespace corvane::mqtt_proxy {

// How long a new client has to send its whole CONNECT.
inline constexpr std::chrono::seconds kConnectTimeLimit{3};

// The refusal CONNACKs of a client over its organization's limit: MQTT 5 reason 0x97 (quota
// exceeded), MQTT 3.1.1 return code 3 (server unavailable).
inline constexpr std::string_view kRefusalConnackV5{"\x20\x03\x00\x97\x00", 5};
inline constexpr std::string_view kRefusalConnackV4{"\x20\x02\x00\x03", 4};

struct ClientConnectionSettings {
  std::string backend_addr;  // "host:port"
  ExpiryDuration expiry_duration;
  std::uint64_t max_connections_per_org = 3;
  // Logins from one address that the broker is still checking (CX_MQTT_MAX_PENDING_PER_ADDRESS,
  // as for connections still without their CONNECT).
  std::uint64_t max_checking_per_address = 128;
  bool use_idle_expiry = false;
  MqttProtocolVersion protocol = MqttProtocolVersion::V4;
};

// A connection's place among those that have not sent their CONNECT, and its descriptors in the
// listeners' share (`place`, of `open`): it leaves the table once the CONNECT is in, and takes the
// descriptors of its broker link then (a login once its turn at the login checks has come);
// `evicted` fires when another connection takes this one's place, which closes it. Without a
// place its descriptors are not counted.
struct PendingPlace {
  PendingConnections::Ticket ticket;
  SignalWait evicted;
  std::shared_ptr<OpenConnections::Place> place;
  std::shared_ptr<OpenConnections> open;
};

// The warning of a connection turned away because every descriptor of the listeners' share is
// held by connections that may not give way to it (at most one every 10 s).
void log_connection_limit(OpenConnections& open, MqttProtocolVersion protocol);

// Runs the connection to its end on the client socket's executor (a strand); `background` takes
// the work that leaves the connection (mesh hand-offs, authorizer runs).
boost::asio::awaitable<void> handle_client_connection(boost::asio::ip::tcp::socket client,
                                                      boost::asio::ip::tcp::endpoint client_addr,
                                                      ClientConnectionSettings settings,
                                                      boost::asio::any_io_executor background,
                                                      PendingPlace pending = {});

// "address:port", "[v6 address]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

struct ConnectionStats {
  std::uint64_t messages = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t duration_secs = 0;
  std::uint64_t last_activity = 0;
};
ConnectionStats connection_stats(const ProxiedConnection& connection);

}  // namespace corvane::mqtt_proxy
