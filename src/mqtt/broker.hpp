#pragma once
// The MQTT system's own broker: a listener for MQTT 3.1.1 and one for MQTT 5, each taking only
// its own protocol level, with network sessions over the realtime router (QoS 0, 1 and 2, clean
// and persistent sessions, wills, retained messages, "$share" groups in round robin, keep-alive,
// MQTT 5 reason codes and properties). CONNACK offers topic alias maximum 0.
//
// MQTT 5 timing: a session outlives its connection by its Session Expiry Interval (the
// DISCONNECT's when it sets one); a will waits for its Will Delay Interval and goes out then or
// when the session ends, whichever comes first, unless a connection takes the session up again.
//
// Sessions are keyed by the user name (the organization) and the client identifier, so two
// organizations' clients with one identifier never meet. A client identifier with an internal
// prefix needs the process's internal password. With `confine_to_username` every other client
// may use only topics under its user name ("$share/NAME/" before them for shared filters), and
// `anonymous_may_use` judges each topic and filter of a client without a password.
//
// Every queue is bounded: a session's outbound queue (the router link, in packets and bytes;
// what does not fit is dropped), the QoS 1/2 in-flight window, the bytes waiting to be written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/link_origins.hpp"
#include "mqtt_proxy/admission.hpp"
#include "mqtt_proxy/framing.hpp"

namespace corvane::mqtt {

// One CONNECT to decide: client identifier, user name, password (empty when absent) and the
// address of the client it comes from (through the proxy: the proxy's client, never the proxy),
// and the turn at the login checks the proxy took for it before it opened the link, if it did.
struct LoginAttempt {
  std::string client_id;
  std::string username;
  std::string password;
  std::string client_address;
  std::shared_ptr<core::LinkToken> turn;
};

// Busy: the login was not checked, its address having as many checks under way and waiting as
// it may (answered "connection rate exceeded" in MQTT 5, "server unavailable" in 3.1.1).
// Unavailable: what the login's check had to ask could not be asked (the control plane's API
// keys); no answer about the credentials (answered "server unavailable": 0x88 in MQTT 5, 3 in
// 3.1.1).
enum class LoginVerdict { Admitted, Refused, Busy, Unavailable };

using AuthCallback = std::function<boost::asio::awaitable<LoginVerdict>(LoginAttempt attempt)>;

// Whether a client without a password may publish to the topic or subscribe to the filter: its
// organization (as the proxy names it) and the topic or filter (without "$share/NAME/").
using AnonymousCheck = std::function<boost::asio::awaitable<bool>(std::string organization,
                                                                  std::string filter)>;

struct BrokerSettings {
  std::string address = "127.0.0.1";
  std::uint16_t v4_port = 11883;  // 0: a free port
  std::uint16_t v5_port = 11884;
  // Empty: every CONNECT is admitted (the internal-prefix rule still holds).
  AuthCallback v4_auth;
  AuthCallback v5_auth;
  // Refuse, without asking the callback, a CONNECT with neither user name nor password.
  bool refuse_without_login = false;
  bool confine_to_username = false;
  // Empty: clients without a password may use every topic (their confinement aside).
  AnonymousCheck anonymous_may_use;
  std::size_t max_connections = 1000;
  std::size_t max_packet_size = 65'536;
  // The bound on the first packet, read before the client is known.
  std::size_t max_connect_size = mqtt_proxy::kMaxConnectFrameLength;
  std::chrono::milliseconds connect_timeout{3000};
  // Connections that have not sent their CONNECT yet, per peer address and in total; the oldest
  // is closed when a newer one goes over (or when the connection cap is reached).
  mqtt_proxy::PendingLimits pending;
  std::size_t queue_packets = 65'536;  // the bytes bound below is the one that bites
  std::size_t queue_bytes = std::size_t{5} << 20;
  std::uint16_t inflight_window = 100;
  // Both listeners or none: a node's broker fails to start when either cannot listen.
  bool every_listener = false;
};

struct BrokerState;

class Broker {
 public:
  // Binds both listeners and starts accepting on the executor. A listener that cannot bind its
  // port is logged and left out while the other serves; fails only when neither can listen (with
  // `every_listener`, when either cannot: the error is that listener's).
  static std::expected<std::shared_ptr<Broker>, std::string> start(
      boost::asio::any_io_executor executor, BrokerSettings settings);
  explicit Broker(std::shared_ptr<BrokerState> state);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The bound port of a listener; 0 for one that could not listen.
  std::uint16_t v4_port() const;
  std::uint16_t v5_port() const;
  std::size_t session_count() const;

  // Closes the listeners and every connection.
  void stop();

 private:
  std::shared_ptr<BrokerState> state_;
};

}  // namespace corvane::mqtt
