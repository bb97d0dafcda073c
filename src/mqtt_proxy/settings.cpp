/*
 * Reads the CX_MQTT_ variables into one record and keeps the process-wide copy of it. Reading only
 * builds and returns a record; other code sees no change until store_proxy_settings puts it in the
 * cell, from which proxy_settings hands out copies. Each variable falls back by itself, so one
 * unusable value does not spoil the rest. The shutdown notification and the internal password are
 * function-local statics, made on first use.
 */
#include "mqtt_proxy/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <shared_mutex>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "mqtt_proxy/log_targets.hpp"

namespace corvane::mqtt_proxy {

namespace {

struct SettingsCell {
  // Shared for readers and exclusive for a replacement, because copying the record's strings must
  // not overlap a write to them.
  std::shared_mutex mutex;
  ProxySettings settings;
};

SettingsCell& settings_cell() {
  static SettingsCell cell;
  return cell;
}

std::string text_or(const char* name, std::string fallback) {
  auto value = env::text_setting(name);
  return value ? std::move(*value) : std::move(fallback);
}

}  // namespace

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
  return env::env_u64_or(name, fallback);
}

std::uint16_t env_u16_or(const char* name, std::uint16_t fallback) {
  auto value = env::text_setting(name);
  if (!value) return fallback;
  auto number = env::parse_plain_u64(*value);
  // The range is checked before the cast: 65535 is kept, while 65536 would be cut to 0 and gives
  // the fallback instead.
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) return fallback;
  return static_cast<std::uint16_t>(*number);
}

bool read_switch(const char* name, bool fallback) {
  const auto raw = env::raw_value(name);
  // A value of blanks only trims to empty and counts as unset, so it gives the fallback without a
  // warning.
  if (!raw || text::trim_ascii_whitespace(*raw).empty()) return fallback;
  if (const auto stated = env::switch_stated(*raw)) return *stated;
  // Read again as text for the log alone; a raw value that is not UTF-8 is logged as a
  // placeholder.
  const auto shown = env::text_setting(name);
  CORVANE_WARN(kProxyTarget,
               "MQTT setting has a value that is neither on nor off; its default holds",
               {"variable", std::string_view(name)},
               {"value", shown ? std::string_view(*shown) : std::string_view("(not UTF-8)")},
               {"default", fallback}, {"accepted", "1, true, 0, false"});
  return fallback;
}

ProxySettings read_proxy_settings_from_env() {
  // A default-made record supplies the fallbacks, so the default values are stated once, in the
  // field initializers.
  const ProxySettings defaults;
  ProxySettings s;
  s.max_connections_per_org =
      env_u64_or("CX_MQTT_MAX_CONNECTIONS_PER_ORG", defaults.max_connections_per_org);
  s.connection_expiry_secs =
      env_u64_or("CX_MQTT_CONNECTION_EXPIRY_SECS", defaults.connection_expiry_secs);
  s.stats_export_interval_secs =
      env_u64_or("CX_MQTT_STATS_EXPORT_INTERVAL_SECS", defaults.stats_export_interval_secs);
  s.cleanup_interval_secs =
      env_u64_or("CX_MQTT_CLEANUP_INTERVAL_SECS", defaults.cleanup_interval_secs);
  s.stats_export_path = text_or("CX_MQTT_STATS_EXPORT_PATH", defaults.stats_export_path);
  s.v4_port = env_u16_or("CX_MQTT_V4_PORT", defaults.v4_port);
  s.v4_backend_port = env_u16_or("CX_MQTT_V4_BACKEND_PORT", defaults.v4_backend_port);
  s.v5_port = env_u16_or("CX_MQTT_V5_PORT", defaults.v5_port);
  s.v5_backend_port = env_u16_or("CX_MQTT_V5_BACKEND_PORT", defaults.v5_backend_port);
  s.backend_host = text_or("CX_MQTT_BACKEND_HOST", defaults.backend_host);
  s.consumer_channel_capacity =
      env_u64_or("CX_MQTT_CONSUMER_CHANNEL_CAPACITY", defaults.consumer_channel_capacity);
  // This switch takes no fallback and does not pass through read_switch, so the warning there does
  // not cover it.
  s.use_idle_expiry = env::switch_on_exactly(env::raw_value("CX_MQTT_USE_IDLE_EXPIRY"));
  s.enrich_wills = read_switch("CX_MQTT_ENRICH_WILLS", defaults.enrich_wills);
  // There is no fallback number: unset or unparsable text leaves the optional empty, while "0" is
  // stored as 0.
  if (auto tasks = env::text_setting("CX_MQTT_MAX_CONCURRENT_TASKS_PER_ORG")) {
    s.max_concurrent_tasks_per_org = env::parse_plain_u64(*tasks);
  }
  // A configured 0 is raised to 1, here and for the three bounds that follow.
  s.consumer_workers =
      std::max<std::uint64_t>(env_u64_or("CX_MQTT_CONSUMER_WORKERS", defaults.consumer_workers), 1);
  s.consumer_intake_capacity = std::max<std::uint64_t>(
      env_u64_or("CX_MQTT_CONSUMER_INTAKE_CAPACITY", defaults.consumer_intake_capacity), 1);
  s.max_pending_connections = std::max<std::uint64_t>(
      env_u64_or("CX_MQTT_MAX_PENDING_CONNECTIONS", defaults.max_pending_connections), 1);
  s.max_pending_per_address = std::max<std::uint64_t>(
      env_u64_or("CX_MQTT_MAX_PENDING_PER_ADDRESS", defaults.max_pending_per_address), 1);
  return s;
}

ProxySettings proxy_settings() {
  auto& cell = settings_cell();
  std::shared_lock lock(cell.mutex);
  return cell.settings;
}

void store_proxy_settings(ProxySettings settings) {
  auto& cell = settings_cell();
  std::unique_lock lock(cell.mutex);
  cell.settings = std::move(settings);
}

Notification& proxy_shutdown() {
  static Notification notification;
  return notification;
}

const std::string& internal_client_password() {
  static const std::string password = to_string(new_uuid_v4()) + to_string(new_uuid_v4());
  return password;
}

}  // namespace corvane::mqtt_proxy
