/*
 * Supplies the clock of assertion evaluation and the default set of services.
 */
#include "assertions/services.hpp"

#include "assertions/mcp_tokens.hpp"

namespace corvane::assertions {

std::int64_t AssertServices::now() const {
  // A supplied clock replaces the system clock.
  if (now_millis) return now_millis();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AssertServices default_assert_services() {
  // The interpolate function stays empty here, so a caller that needs templates has to set it.
  AssertServices services;
  services.jwks_fetcher = make_curl_jwks_fetcher();
  services.mcp_tokens = make_control_plane_mcp_token_store();
  return services;
}

}  // namespace corvane::assertions
