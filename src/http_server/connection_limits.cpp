/*
 * Turns environment settings into the numbers the connection loop works by.
 * connection_limits_from_environment starts from the defaults in ConnectionLimits and overwrites
 * them field by field, with the body limit read first because the in-flight default depends on it.
 * A wanted connection count passes through connection_cap, which fits it to the process's
 * descriptors. No result is cached here, so each call reads the environment again.
 */
#include "http_server/connection_limits.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/descriptors.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view target = "corvane_http_server";

// Descriptors always left to the rest of the process, whatever cap is wanted.
constexpr std::size_t kMinReserve = 64;

// Longer time-outs are taken as this (about 34 years), which keeps deadline arithmetic in range.
constexpr std::uint64_t kLongestMillis = std::uint64_t{1} << 40;

// Zero doubles as "not set", so a time-out cannot be switched off with 0: it keeps `fallback`. The
// bound is applied before the cast, so a huge value cannot turn negative.
std::chrono::milliseconds millis_setting(const char* name, std::chrono::milliseconds fallback) {
  auto value = env::env_usize(name, 0);
  if (value == 0) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, kLongestMillis)));
}

}  // namespace

// Unlike the time-outs, a parsed 0 is kept here and does not fall back to the default.
std::uint64_t max_body_size_bytes() {
  const char* value = std::getenv("CORVANE__MAX_BODY_SIZE_BYTES");
  if (value == nullptr) return kDefaultMaxBodyBytes;
  return env::parse_plain_u64(value).value_or(kDefaultMaxBodyBytes);
}

std::uint64_t body_bytes_per_client(const ConnectionLimits& limits) {
  const std::uint64_t total = limits.max_body_bytes_in_flight;
  // With 256 MiB in flight and a 16 MiB body limit the quarter wins, 64 MiB; with a 100 MiB body
  // limit one body wins, 100 MiB.
  return std::max(total / 4, std::min(limits.max_body, total));
}

std::size_t connection_cap(std::size_t wanted) {
  if (wanted == 0) {
    return std::max<std::size_t>(1, core::process_descriptor_budget().http_connections);
  }
  const std::size_t limit = core::descriptor_limit();
  // The comparison comes first because the subtraction is unsigned and would wrap at a limit below
  // the reserve. A limit of 1024 gives 960, so 5000 wanted becomes 960.
  const std::size_t most = limit > kMinReserve ? limit - kMinReserve : 1;
  return std::max<std::size_t>(1, std::min(wanted, most));
}

std::size_t connection_cap_from_environment() {
  const auto wanted = env::env_usize("CORVANE__HTTP_MAX_CONNECTIONS", 0);
  return connection_cap(static_cast<std::size_t>(wanted));
}

ConnectionLimits connection_limits_from_environment() {
  ConnectionLimits limits;
  limits.max_body = max_body_size_bytes();
  // Needs max_body set above: a 1 GiB body limit raises the default here to 1 GiB.
  limits.max_body_bytes_in_flight =
      env::env_usize("CORVANE__HTTP_BODY_BYTES_IN_FLIGHT",
                     std::max(kDefaultBodyBytesInFlight, limits.max_body));
  limits.header_timeout = millis_setting("CORVANE__HTTP_HEADER_TIMEOUT_MS", limits.header_timeout);
  limits.body_timeout = millis_setting("CORVANE__HTTP_BODY_TIMEOUT_MS", limits.body_timeout);
  limits.idle_timeout = millis_setting("CORVANE__HTTP_IDLE_TIMEOUT_MS", limits.idle_timeout);
  limits.slow_grace = millis_setting("CORVANE__HTTP_SLOW_GRACE_MS", limits.slow_grace);
  limits.min_rate = env::env_usize("CORVANE__HTTP_MIN_RATE_BYTES", limits.min_rate);
  limits.max_connections_per_address =
      env::env_usize("CORVANE__HTTP_MAX_CONNECTIONS_PER_ADDRESS", 0);
  const auto wanted = env::env_usize("CORVANE__HTTP_MAX_CONNECTIONS", 0);
  limits.max_connections = connection_cap(static_cast<std::size_t>(wanted));
  // Wanting 0 never warns, since the cap is at least 1.
  if (wanted > limits.max_connections) {
    CORVANE_WARN(target, "CORVANE__HTTP_MAX_CONNECTIONS is above what the descriptor limit allows",
                 {"wanted", wanted}, {"used", static_cast<std::uint64_t>(limits.max_connections)},
                 {"descriptor_limit", static_cast<std::uint64_t>(core::descriptor_limit())});
  }
  return limits;
}

}  // namespace corvane::http_server
