#pragma once
// The managed API's settings from the environment, read together on first use and kept for the
// process: a variable changed later is not seen. (The operator e-mail settings are not here: they
// are read at every check.)

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::managed_api {

struct ManagedSettings {
  // CORVANE__MANAGED_API_BIND_HOST (default "0.0.0.0", an IPv6 address in brackets), ":" and 8081.
  std::string listen_address;
  // CORVANE__MAX_BODY_SIZE_BYTES as managed_body_limit reads it.
  std::uint64_t max_body = 0;
  // CORVANE__MANAGED_CONFIG_POLL_SECS and CORVANE__MANAGED_MODULE_POLL_SECS as poll_interval
  // reads them.
  std::chrono::seconds config_poll{};
  std::chrono::seconds module_poll{};
  // CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS as config_cache_ttl reads it.
  std::chrono::seconds config_cache_ttl{};
  // CORVANE__MANAGED_API_PUBLIC_URL without its trailing "/"s; unset or empty gives
  // "https://localhost:8081".
  std::string public_url;
};

const ManagedSettings& managed_settings();

}  // namespace corvane::managed_api
