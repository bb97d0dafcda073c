#pragma once
// The managed API server: the HTTP front of managed mode on port 8081, serving organizations'
// interfaces, their documentation and MCP endpoints, hosted variables, the web console's and the
// cluster's internal endpoints. Layers, outermost first: the body limit (the listener), the
// request counter, cross-origin; each handler checks its own caller.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "http_server/connection_limits.hpp"
#include "http_server/listener.hpp"
#include "http_server/router.hpp"
#include "managed_api/cache_endpoints.hpp"
#include "managed_api/request_handler.hpp"
#include "managed_api/settings.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::managed_api {

inline constexpr std::uint16_t kManagedApiPort = 8081;

// Every route the server answers, as its router matches them: the fixed paths, then the paths
// with parameters ("/_cx/resume/{org_uuid}/{token}", "/ws/{org_uuid}/{environment}/{interface}")
// and last the catch-all of organizations' interfaces ("/{*catchall}").
std::vector<std::string_view> managed_route_patterns();

// The body limit from CORVANE__MAX_BODY_SIZE_BYTES: an optional "+" and digits fitting 64 bits
// ("0" included), else 104,857,600.
std::uint64_t managed_body_limit(const char* value);

// The console's configuration validation, schema, module, test-run and trace routes, served by a
// library above this one and installed at start-up: the route's path, the request, and the
// server's context and checks. Without them those routes answer 501.
using ConsoleRoutes = std::function<boost::asio::awaitable<http_server::HttpResponse>(
    std::string path, http_server::HttpRequest request, const ManagedApiContext& context,
    const CacheEndpointAccess& access)>;
void install_console_routes(ConsoleRoutes routes);
ConsoleRoutes installed_console_routes();

struct ManagedServerOptions {
  std::string address = managed_settings().listen_address;
  ManagedApiContext context;
  RunMode run_mode = RunMode::ManagedServer;
  std::optional<http_server::ConnectionLimits> limits;
  // The message cache endpoints' checks, peers and cache.
  CacheEndpointAccess cache_access = default_cache_endpoint_access();
  // The WebSocket routes; none: start_managed_api_server starts the WebSocket system and serves
  // the gateway's managed routes (ManagedApiServer::start alone answers them 501).
  http_server::WebSocketHandler websocket;
  ConsoleRoutes console_routes = installed_console_routes();
  // Run once by `start_managed_api_server` before it binds: installs the execution-capture
  // runtime on the server's executor and gives the requests' capture sink.
  std::function<CaptureSink(const boost::asio::any_io_executor&)> install_capture;
};

// Routes one request (the layers inside the listener's body limit).
class ManagedRouter {
 public:
  explicit ManagedRouter(ManagedServerOptions options);
  boost::asio::awaitable<http_server::HttpResponse> handle(http_server::HttpRequest request) const;

 private:
  boost::asio::awaitable<http_server::HttpResponse> dispatch(http_server::HttpRequest request) const;
  ManagedServerOptions options_;
};

class ManagedApiServer {
 public:
  static std::expected<std::unique_ptr<ManagedApiServer>, http_server::BindError> start(
      boost::asio::io_context& io, ManagedServerOptions options);
  ~ManagedApiServer();
  std::uint16_t port() const;
  void stop();

 private:
  ManagedApiServer() = default;
  std::unique_ptr<http_server::Listener> listener_;
};

// The managed run mode's server: logs "starting api server", prepares the table of suspended
// runs on the control-plane pool, binds (a failure ends the process with status 1) and serves
// until the process ends.
boost::asio::awaitable<void> start_managed_api_server(ManagedServerOptions options);

}  // namespace corvane::managed_api
