#include "managed_api/settings.hpp"

#include <cstdlib>

#include "managed_api/config_lookup.hpp"
#include "managed_api/pollers.hpp"
#include "managed_api/server.hpp"

namespace corvane::managed_api {
namespace {

std::string listen_address(const char* host) {
  std::string bind = host != nullptr && *host != '\0' ? host : "0.0.0.0";
  if (bind.find(':') != std::string::npos && !bind.starts_with('[')) bind = "[" + bind + "]";
  return bind + ":" + std::to_string(kManagedApiPort);
}

std::string public_url(const char* value) {
  if (value == nullptr || *value == '\0') return "https://localhost:8081";
  std::string url(value);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

ManagedSettings read_settings() {
  ManagedSettings settings;
  settings.listen_address = listen_address(std::getenv("CORVANE__MANAGED_API_BIND_HOST"));
  settings.max_body = managed_body_limit(std::getenv("CORVANE__MAX_BODY_SIZE_BYTES"));
  settings.config_poll = poll_interval(std::getenv("CORVANE__MANAGED_CONFIG_POLL_SECS"));
  settings.module_poll = poll_interval(std::getenv("CORVANE__MANAGED_MODULE_POLL_SECS"));
  settings.config_cache_ttl = config_cache_ttl(std::getenv("CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS"));
  settings.public_url = public_url(std::getenv("CORVANE__MANAGED_API_PUBLIC_URL"));
  return settings;
}

}  // namespace

const ManagedSettings& managed_settings() {
  static const ManagedSettings settings = read_settings();
  return settings;
}

}  // namespace corvane::managed_api
