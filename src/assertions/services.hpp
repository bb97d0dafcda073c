#pragma once
// What assertion evaluation reaches outside itself, gathered in one record that the runners fill:
// the template engine (through a narrow asynchronous seam), the JWK Set cache and its fetch, the
// MCP token lookup, the clock and the run mode.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "assertions/jwks_cache.hpp"
#include "config/resolution/marked_slots.hpp"
#include "core/owner.hpp"
#include "templates/run_data.hpp"

namespace corvane::assertions {

// A text the template engine resolved, with the confidential values that went into it, each
// beside the marker that read it (what a failure text shows in the value's place).
struct Interpolated {
  std::string text;
  std::vector<config::HiddenValue> hidden;
};

// Resolves the markers of a text against the run (scope and template context captured by the
// caller), with `input` as the interpolation's input data and `results` the action results the
// assertion sees: the text, or the engine's messages.
using InterpolateText =
    std::function<boost::asio::awaitable<std::expected<Interpolated, std::vector<std::string>>>(
        std::string text, const boost::json::value& input,
        std::shared_ptr<const templates::ActionResults> results)>;

// Whether an MCP access token (by its `jti`) is still active: not revoked and not expired. The
// answer is asked for, and may be kept, on behalf of `owner`, the run whose tool checks it.
class McpTokenStore {
 public:
  virtual ~McpTokenStore() = default;
  virtual boost::asio::awaitable<std::expected<bool, std::string>> token_active(
      const Owner& owner, std::string jti) = 0;
};

struct AssertServices {
  // Without it every interpolation fails ("template engine not available").
  InterpolateText interpolate;
  std::shared_ptr<JwksCache> jwks_cache = JwksCache::process_wide();
  // Without one, a test naming a `jwks_url` fails with the fetch error "no HTTP client".
  std::shared_ptr<JwksFetcher> jwks_fetcher;
  // Without one, MCP tokens are judged by signature and claims alone ("db pool unavailable").
  std::shared_ptr<McpTokenStore> mcp_tokens;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> now_millis;
  bool managed_mode = false;

  std::int64_t now() const;
};

// The defaults of a server process: the process-wide cache, the libcurl fetch and the MCP token
// lookup on the control-plane pool.
AssertServices default_assert_services();

}  // namespace corvane::assertions
