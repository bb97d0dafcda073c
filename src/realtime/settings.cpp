/*
 * Reads the hub's limits, history bounds and mesh options from the environment, one variable per
 * function. A changed variable can give two calls in one operation different values, so code that
 * needs one steady number keeps the first result. Numbers go through env_u64_or with their
 * default, and the port and the intervals are then brought into range.
 */
#include "realtime/settings.hpp"

#include <algorithm>

#include "core/env_settings.hpp"

namespace corvane::realtime {

using env::env_u64_or;

namespace {

// Pauses longer than a year are taken as a year, so no timer arithmetic overflows.
std::chrono::seconds pause_of(std::uint64_t secs) {
  // The clamp happens while the number is still unsigned: a value above the signed 64-bit maximum
  // would turn negative if it were cast first. The cap is 31,536,000 seconds.
  constexpr std::uint64_t year = 365ull * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, year)));
}

}  // namespace

std::uint64_t subscription_limit() { return env_u64_or("CORVANE__RT_MAX_SUBS_PER_CONN", 1000); }
std::uint64_t presence_limit() { return env_u64_or("CORVANE__RT_MAX_PRESENCE_PER_CONN", 100); }
std::uint64_t publish_rate() { return env_u64_or("CORVANE__RT_MAX_PUBLISH_RATE", 1000); }
std::uint64_t channel_cap() { return env_u64_or("CORVANE__RT_MAX_TOPICS", 100000); }
std::uint64_t retained_cap() { return env_u64_or("CORVANE__RT_MAX_RETAINED", 1000); }
std::uint64_t organization_cap() { return env_u64_or("CORVANE__RT_MAX_ORGS", 100000); }

std::uint64_t history_depth() { return env_u64_or("CORVANE__WS_HISTORY_MAX", 100); }
std::uint64_t history_ttl_secs() { return env_u64_or("CORVANE__WS_HISTORY_TTL_SECS", 3600); }
// With the defaults, sixteen organizations at their full 16 MiB fill the node's 256 MiB, and
// sixteen channels at 1 MiB fill one organization.
std::uint64_t history_byte_cap() {
  return env_u64_or("CORVANE__WS_HISTORY_MAX_BYTES", std::uint64_t{256} << 20);
}
std::uint64_t history_organization_byte_share() {
  return env_u64_or("CORVANE__WS_HISTORY_ORG_MAX_BYTES", std::uint64_t{16} << 20);
}
std::uint64_t history_channel_byte_share() {
  return env_u64_or("CORVANE__WS_HISTORY_CHANNEL_MAX_BYTES", std::uint64_t{1} << 20);
}

std::optional<std::string> ws_mesh_token() {
  auto token = env::text_setting("CORVANE__WS_MESH_TOKEN");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

bool mesh_configured() {
  return ws_mesh_token().has_value() || env::text_setting("CORVANE__WS_MESH_PEERS") ||
         env::text_setting("CORVANE__WS_MESH_DNS");
}

std::uint16_t mesh_port() {
  const auto port = env_u64_or("CORVANE__WS_MESH_PORT", 8081);
  // Tested before the narrowing cast, which would wrap: 70000 would become port 4464.
  return port > 65535 ? 8081 : static_cast<std::uint16_t>(port);
}

std::optional<std::string> mesh_self() {
  auto self = env::text_setting("CORVANE__WS_MESH_SELF");
  if (!self || self->empty()) return std::nullopt;
  return self;
}

std::chrono::seconds mesh_refresh_interval() {
  const auto secs = env_u64_or("CORVANE__WS_MESH_REFRESH_SECS", 15);
  return pause_of(std::max<std::uint64_t>(secs, 2));
}

std::chrono::seconds mesh_gossip_interval() {
  const auto secs = env_u64_or("CORVANE__WS_MESH_GOSSIP_SECS", 5);
  // 0, 1 and 2 all give 2, while 3 stays 3.
  return pause_of(secs < 3 ? 2 : secs);
}

std::uint64_t mesh_deliveries_per_peer() {
  return env_u64_or("CORVANE__WS_MESH_MAX_INFLIGHT", 1000);
}

}  // namespace corvane::realtime
