#pragma once
// The process-wide values the proxy and the MQTT system around it share: the settings record
// filled once at start-up from the CX_MQTT_ variables, the shutdown notification of the proxy's
// listeners and background tasks, and the password of the system's own MQTT clients.

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt_proxy/signals.hpp"

namespace corvane::mqtt_proxy {

struct ProxySettings {
  std::optional<std::uint64_t> max_concurrent_tasks_per_org;  // CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG
  std::string stats_export_path = "/tmp/corvane-mqtt-conns.json";  // CX_MQTT_STATS_EXPORT_PATH
  std::string backend_host = "127.0.0.1";                          // CX_MQTT_BACKEND_HOST
  std::uint64_t max_connections_per_org = 3;        // CX_MQTT_MAX_CONNECTIONS_PER_ORG
  std::uint64_t connection_expiry_secs = 120;       // CX_MQTT_CONNECTION_EXPIRY_SECS
  std::uint64_t stats_export_interval_secs = 10;    // CX_MQTT_STATS_EXPORT_INTERVAL_SECS
  std::uint64_t cleanup_interval_secs = 60;         // CX_MQTT_CLEANUP_INTERVAL_SECS
  std::uint64_t consumer_channel_capacity = 1000;   // CX_MQTT_CONSUMER_CHANNEL_CAPACITY
  std::uint64_t consumer_workers = 256;             // CX_MQTT_CONSUMER_WORKERS, at least 1
  std::uint64_t consumer_intake_capacity = 1024;    // CX_MQTT_CONSUMER_INTAKE_CAPACITY, at least 1
  std::uint16_t v4_port = 1883;                     // CX_MQTT_V4_PORT
  std::uint16_t v4_backend_port = 11883;            // CX_MQTT_V4_BACKEND_PORT
  std::uint16_t v5_port = 1884;                     // CX_MQTT_V5_PORT
  std::uint16_t v5_backend_port = 11884;            // CX_MQTT_V5_BACKEND_PORT
  bool use_idle_expiry = false;                     // CX_MQTT_USE_IDLE_EXPIRY: "1" or "true"
  // Whether a client's will reaches the broker as the enriched record (see client_to_backend)
  // or as the client set it: CX_MQTT_ENRICH_WILLS, "1" or "true" on, "0" or "false" off.
  bool enrich_wills = true;
  // Connections accepted without their CONNECT yet, on the proxy's listeners and on the
  // broker's, each at least 1.
  std::uint64_t max_pending_connections = 1024;     // CX_MQTT_MAX_PENDING_CONNECTIONS
  std::uint64_t max_pending_per_address = 128;      // CX_MQTT_MAX_PENDING_PER_ADDRESS
};

// The settings read from the environment now, variable by variable in the start-up's order.
// Numbers are plain unsigned decimals (an optional "+", digits, nothing else, within the field's
// width); anything else, or an unset variable, gives the default silently. 0 is a value, except
// that the consumer worker count, the intake capacity and the pending bounds are at least 1.
// A switch with a value it does not know (read_switch) is logged as a warning and keeps its
// default.
ProxySettings read_proxy_settings_from_env();

// A copy of the process's settings: the defaults until the start-up stores the record.
ProxySettings proxy_settings();
// Replaces the whole record (the MQTT start-up does this once, before anything reads it).
void store_proxy_settings(ProxySettings settings);

// The unsigned setting by the rule above.
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);
std::uint16_t env_u16_or(const char* name, std::uint16_t fallback);
// A switch: "1" or "true" is on, "0" or "false" off (trimmed, in any case); unset or empty is
// `fallback`, and so is any other value, with a warning naming the variable and its value.
bool read_switch(const char* name, bool fallback);

// Stops the listeners, the statistics task and the expiry task; the MQTT system's graceful
// shutdown gives it once.
Notification& proxy_shutdown();

// Two random version-4 UUIDs in lower-case hyphenated form, joined: 72 characters, made on the
// first call and the same for the life of the process. Never logged or stored.
const std::string& internal_client_password();

}  // namespace corvane::mqtt_proxy
