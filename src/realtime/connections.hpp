#pragma once
// The node's registry of realtime connections, by owner: the connection count per owner that the
// gateway limits, the shared record of every connection, and the expiry sweep that closes
// connections idle or open for too long. The connection task (WebSocket gateway) makes the
// record, registers it, records its activity and unregisters it when it ends.
//
// An owner is the organization a connection was admitted for, as its UUID value (every spelling
// of it one owner), or, for a connection nothing verified on a managed node, the client address
// it comes from: such connections never count against the organization their path names.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace corvane::realtime {

// The connection settings (CORVANE__WS_IDLE_TIMEOUT_SECS, CORVANE__WS_MAX_LIFETIME_SECS,
// CORVANE__WS_CLEANUP_SECS), published process-wide by the WebSocket system's start-up; the
// defaults until then. 0 disables the idle and lifetime rules; a cleanup interval of 0 is 1.
struct ConnectionSettings {
  std::uint64_t idle_timeout_secs = 300;
  std::uint64_t max_lifetime_secs = 0;
  std::uint64_t cleanup_interval_secs = 60;
};
ConnectionSettings current_connection_settings();
void set_connection_settings(ConnectionSettings settings);

// A one-shot request to close a connection: the sweep fires it, the connection task waits on it.
// Any thread may fire; firing twice is the same as once.
class CloseSignal {
 public:
  CloseSignal();
  ~CloseSignal();
  void fire();
  bool fired() const;
  // Completes once the signal is fired (at once when it was). Cancellable.
  boost::asio::awaitable<void> wait();
  // Calls `fired` once, on the thread that fires the signal (at once when it was fired), unless
  // the signal goes first; one callback per signal, a later one replaces it.
  void on_fire(std::function<void()> fired);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the connection's outgoing text frames go; implemented by the connection task.
class OutboundFrames {
 public:
  virtual ~OutboundFrames() = default;
  // Puts the frame without waiting; false when the queue is full or closed (the frame is lost).
  virtual bool try_put(std::string frame) = 0;
};

struct ConnectionRecord {
  std::string connection_id;
  std::string organization_uuid;  // the organization key of the route, as given
  std::string owner;              // the share key it counts under (see connection_owner)
  std::string remote_addr;
  std::shared_ptr<CloseSignal> close_signal;
  std::shared_ptr<OutboundFrames> outbound;
  std::uint64_t created_at = 0;  // Unix seconds
  std::atomic<std::uint64_t> last_active{0};
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_out;
};

// Unix time in whole seconds, 0 before 1970.
std::uint64_t unix_now_secs();

// A record whose times are now, with a close signal and a fresh outbound byte counter, counted
// under `owner` (by default the organization the key names, organization_share_key).
std::shared_ptr<ConnectionRecord> new_connection_record(std::string connection_id,
                                                        std::string organization_uuid,
                                                        std::string remote_addr,
                                                        std::string owner = {});

// Whom a connection counts under: an organization key it was admitted for (every spelling of a
// UUID one owner), or, when `verified` is false, the network of the client address it comes from
// (`Owner::anonymous`, core::client_network), whatever organization its path names.
std::string connection_owner(std::string_view organization, bool verified,
                             std::string_view client_ip);

// The refusal of `register_connection`.
struct ConnectionLimitReached {
  std::uint32_t current = 0;
  std::uint32_t maximum = 0;
  // The node holds CORVANE__RT_MAX_ORGS organizations and this one is not among them.
  bool node_full = false;
  // "connection limit reached for organization (2/2)"
  std::string text() const;
};

// The connections registered under an owner's share key.
std::uint32_t org_connection_count(std::string_view owner);
// `maximum` 0: no limit per owner. A record registered under the same identifier is replaced.
std::expected<void, ConnectionLimitReached> register_connection(
    std::shared_ptr<ConnectionRecord> record, std::uint32_t maximum);
void unregister_connection(std::string_view owner, std::string_view connection_id);

struct ExpiredConnection {
  std::string organization_uuid;
  std::string owner;
  std::string connection_id;
  std::uint64_t idle_secs = 0;
  std::uint64_t lifetime_secs = 0;
};
// One sweep at `now` (Unix seconds): fires the close signal of every expired connection, logs
// it, then unregisters it. Returns what it closed.
std::vector<ExpiredConnection> expire_connections(std::uint64_t now,
                                                  const ConnectionSettings& settings);

// Forever: pause for the cleanup interval, then sweep.
boost::asio::awaitable<void> run_connection_expiry();
void spawn_connection_expiry(boost::asio::io_context& context);

}  // namespace corvane::realtime
