#pragma once
// The registry of every MQTT connection the proxy carries, grouped by organization: the shared
// record of each connection (identity, expiry, activity counters, control handle), registration
// and removal, the per-organization counts of the connection limit, the expiry rule, and
// `shutdown_senders`, through which a connection is asked to shut down.
//
// Locks guard map work only: nothing here holds one across I/O, a termination or another lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt_proxy/packets.hpp"
#include "mqtt_proxy/signals.hpp"

namespace corvane::mqtt_proxy {

// A client without a login never shares a key with the organization's logged-in clients: with
// the same client identifier it neither replaces nor shuts down one of theirs.
struct ConnectionKey {
  std::string client_id;
  std::string organization_uuid;
  MqttProtocolVersion protocol_version = MqttProtocolVersion::Unknown;
  bool anonymous = false;
  friend bool operator==(const ConnectionKey&, const ConnectionKey&) = default;
};

// Whole seconds and nanoseconds; zero means the connection never expires.
struct ExpiryDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool is_zero() const { return secs == 0 && nanos == 0; }
};

// How a connection is stopped from outside (connection termination).
struct ConnectionControl {
  // Cancels the connection's runner task; empty until the handler files it.
  std::mutex abort_mutex;
  std::function<void()> abort_handle;
  // The sending end of the runner's graceful-shutdown signal; empty until filed.
  std::mutex signal_mutex;
  OneShotSender shutdown_signal;
  // Wakes both copy directions of the connection, which then end.
  Notification force_close;
  // Fires once the connection's runner has ended (its sockets are closed then).
  SignalWait finished = std::make_shared<realtime::CloseSignal>();
};

struct ProxiedConnection {
  std::string client_id;
  std::string organization_uuid;
  ExpiryDuration expiry_duration;
  std::string remote_addr;  // "address:port" ("[v6]:port")
  // The client the connection counts under: its peer's address, or for a link of the WebSocket
  // gateway's the client the gateway filed for it. The runs it starts are that client's.
  std::string client_address;
  std::atomic<std::uint64_t> last_activity{0};  // Unix seconds of the last non-empty read
  std::atomic<std::uint64_t> messages{0};       // non-empty reads, both directions
  std::atomic<std::uint64_t> bytes_received{0}; // read from the client
  std::atomic<std::uint64_t> bytes_sent{0};     // read from the backend for the client
  std::shared_ptr<ConnectionControl> control = std::make_shared<ConnectionControl>();
  std::uint64_t connected_at = 0;  // Unix seconds
  bool is_anonymous = true;
  // Whom its topics in use and retained topics count under: its organization's UUID value when
  // it logged in, else its address (`Owner::key()`).
  std::string owner;
  bool use_idle_expiry = false;
  MqttProtocolVersion protocol_version = MqttProtocolVersion::Unknown;
  // The wait of the connection's shutdown channel, whose sender sits in shutdown_senders: lets a
  // remover tell this connection's entry from a newer one filed under the same key.
  SignalWait shutdown_channel;

  ConnectionKey key() const {
    return {client_id, organization_uuid, protocol_version, is_anonymous};
  }
  // "{organization_uuid}:{client_id}:{protocol display}", with ":anonymous" after it for a client
  // without a login.
  std::string shutdown_key() const;
};

using ConnectionRef = std::shared_ptr<ProxiedConnection>;

// Unix time in whole seconds, 0 before 1970.
std::uint64_t unix_now_secs();

// Files the record under its key, replacing (and logging) a record with the same key. Called only
// once the broker has admitted the client.
void register_connection(ConnectionRef record);
// Removes what is filed under the key; with `own`, only when that is the filed record (a newer
// connection that replaced it stays). An organization left empty is removed.
void unregister_connection(const ConnectionKey& key, const ProxiedConnection* own = nullptr);

// The number of connections filed for the organization; nothing without an entry.
std::optional<std::uint64_t> organization_connection_count(std::string_view organization_uuid);
// Its anonymous or its logged-in connections only (the two count against the limit apart).
std::uint64_t organization_connection_count(std::string_view organization_uuid, bool anonymous);

// The organization's records, and the expired ones of every organization, copied under the lock.
std::vector<ConnectionRef> organization_connections(std::string_view organization_uuid);
std::vector<ConnectionRef> expired_connections(std::uint64_t now);
// One entry per organization (empty ones too) with its records, copied under the lock; each
// scan below logs what it found.
struct OrganizationSummary {
  std::string organization_uuid;
  std::uint64_t connection_count = 0;
  std::vector<ConnectionRef> connections;
};
std::vector<OrganizationSummary> connection_summaries();

// Totals over every organization entry (empty ones count as organizations).
struct GlobalStats {
  std::uint64_t total_connections = 0;
  std::uint64_t total_organizations = 0;
  std::uint64_t total_messages = 0;
};
GlobalStats global_stats();

// The connections whose expiry comes within the seconds (those past it too, with 0 left).
struct ExpiringConnection {
  std::string organization_uuid;
  std::string client_id;
  std::uint64_t time_until_expiry_secs = 0;
};
std::vector<ExpiringConnection> expiring_connections(std::uint64_t within_seconds);
// Removes the organization's entry with every record in it.
void remove_organization(std::string_view organization_uuid);

// The expiry rule: countdown from `last_activity` (idle expiry) or `connected_at`; expired when
// more whole seconds than the expiry's have passed; never with a zero expiry.
bool is_expired(const ProxiedConnection& record, std::uint64_t now);
std::optional<std::uint64_t> time_until_expiry(const ProxiedConnection& record,
                                               std::uint64_t now);

// ---- shutdown_senders ----

// Files the connection's shutdown sender under its key; a sender filed there before is dropped,
// which asks that older connection to shut down. Called only once the broker has admitted the
// client, so a failed login shuts nobody down.
void file_shutdown_sender(const std::string& key, OneShotSender sender);
// Removes the key's sender, only when it fires `own` (when given).
void remove_shutdown_sender(const std::string& key, const SignalWait* own = nullptr);
// Sends the shutdown message to the key's connection; false when the key is not filed.
bool send_shutdown(const std::string& key);
// The filed keys that begin with "{organization_uuid}:".
std::vector<std::string> org_connection_keys(std::string_view organization_uuid);

}  // namespace corvane::mqtt_proxy
