/*
 * Reads the gateway's and the connections' settings from the environment and sets up the
 * in-process router for realtime channels. The gateway record sits in one process-wide slot behind
 * a shared mutex: init_ws_settings replaces it and current_ws_settings hands out copies.
 * Connection settings are passed on to the realtime layer instead of being kept here.
 */
#include "websocket/settings.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "realtime/hub.hpp"
#include "realtime/router.hpp"
#include "websocket/log_targets.hpp"

namespace corvane::websocket {

namespace {

struct SettingsSlot {
  std::shared_mutex mutex;
  WsSettings settings;
};

// The static is built on first use, which C++ makes thread-safe, and starts with the defaults of
// WsSettings, so a read before init_ws_settings still gets usable values.
SettingsSlot& settings_slot() {
  static SettingsSlot slot;
  return slot;
}

// Too large a number gives the fallback instead of being cut to 32 bits. For the connection limit,
// 4294967296 would be cut to 0, which means no limit; here it gives the default of 5.
std::uint32_t env_u32_or(const char* name, std::uint32_t fallback) {
  const std::uint64_t value = env::env_u64_or(name, fallback);
  return value > std::numeric_limits<std::uint32_t>::max() ? fallback
                                                           : static_cast<std::uint32_t>(value);
}

std::mutex& router_init_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

WsSettings read_ws_settings() {
  // A default-built record supplies the fallbacks, so the default numbers are written only in the
  // struct.
  WsSettings defaults;
  WsSettings s;
  s.max_connections_per_org =
      env_u32_or("CORVANE__WS_MAX_CONN_PER_ORG", defaults.max_connections_per_org);
  s.max_frame_bytes = env::env_u64_or("CORVANE__WS_MAX_FRAME_BYTES", defaults.max_frame_bytes);
  s.auth_cache_ttl_secs =
      env::env_u64_or("CORVANE__WS_AUTH_CACHE_TTL", defaults.auth_cache_ttl_secs);
  s.out_queue_capacity = env::env_u64_or("CORVANE__WS_OUT_QUEUE", defaults.out_queue_capacity);
  return s;
}

realtime::ConnectionSettings read_connection_settings() {
  realtime::ConnectionSettings defaults;
  realtime::ConnectionSettings s;
  s.idle_timeout_secs = env::env_u64_or("CORVANE__WS_IDLE_TIMEOUT_SECS", defaults.idle_timeout_secs);
  s.max_lifetime_secs = env::env_u64_or("CORVANE__WS_MAX_LIFETIME_SECS", defaults.max_lifetime_secs);
  s.cleanup_interval_secs =
      env::env_u64_or("CORVANE__WS_CLEANUP_SECS", defaults.cleanup_interval_secs);
  return s;
}

void init_ws_settings() {
  const WsSettings s = read_ws_settings();
  CORVANE_INFO(kGatewayTarget, "Initialising WebSocket system config",
               {"max_connections_per_org", s.max_connections_per_org},
               {"max_frame_bytes", s.max_frame_bytes}, {"out_queue_capacity", s.out_queue_capacity});
  auto& slot = settings_slot();
  // The environment has been read and logged by now, so readers are held up only for the
  // assignment.
  std::unique_lock lock(slot.mutex);
  slot.settings = s;
}

void init_connection_settings() {
  const realtime::ConnectionSettings s = read_connection_settings();
  CORVANE_INFO(kGatewayTarget, "Initialising realtime (connection) config",
               {"idle_timeout_secs", s.idle_timeout_secs},
               {"max_lifetime_secs", s.max_lifetime_secs},
               {"cleanup_interval_secs", s.cleanup_interval_secs});
  realtime::set_connection_settings(s);
}

WsSettings current_ws_settings() {
  auto& slot = settings_slot();
  std::shared_lock lock(slot.mutex);
  return slot.settings;
}

// The mutex makes the test for an existing router and its creation one step, so two concurrent
// callers cannot both create one.
void init_pubsub_router() {
  std::lock_guard guard(router_init_mutex());
  if (realtime::pubsub_router() != nullptr) return;
  realtime::RouterLimits limits;
  limits.max_links = 100'000;
  limits.link_queue_packets = 1024;
  // The router must be in place before the link is opened on it. If it is not accepted, the
  // function ends without touching the publisher.
  if (!realtime::set_pubsub_router(realtime::Router::create(limits))) return;
  auto link = realtime::pubsub_router()->open_link(std::string(realtime::kServerPublisherId));
  if (!link) {
    // A failed link is only logged and the router stays. Later calls stop at the null test above,
    // so they do not try the link again.
    CORVANE_ERROR(kGatewayTarget, "WS pub/sub server publisher link failed: " + link.error());
  } else {
    realtime::set_ws_publisher(std::move(*link));
  }
  CORVANE_INFO(kGatewayTarget, "WebSocket pub/sub router (in-process broker) initialised");
}

std::uint64_t out_queue_capacity(const WsSettings& settings) {
  constexpr std::uint64_t kMax = (std::uint64_t{1} << 61) - 1;
  // 0 becomes 1, 256 stays as it is, and the largest 64-bit value comes down to 2^61 - 1.
  return std::clamp<std::uint64_t>(settings.out_queue_capacity, 1, kMax);
}

}  // namespace corvane::websocket
