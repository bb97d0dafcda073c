#pragma once
// The API router: the fixed routes (health, realtime, MCP, mesh and resume endpoints), the
// interface handler behind "/" and every other path, the cross-origin layer and the per-request
// metrics layer. The request-body limit is applied by the listener before a request gets here.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_server/health.hpp"
#include "http_server/http_types.hpp"
#include "http_server/interface_handler.hpp"
#include "http_server/mcp_route.hpp"
#include "http_server/metrics.hpp"

namespace corvane::http_server {

// The receiving side of the cluster mesh's internal endpoints, called once the mesh token passed:
// the request path and body.
using MeshHandler =
    std::function<boost::asio::awaitable<HttpResponse>(std::string path, std::string body)>;

// The WebSocket routes ("/mqtt" and "/ws/{org_uuid}/{environment}/{interface}") for GET: the
// request and the process's request counter. The answer is a refusal or an upgrade.
using WebSocketHandler = std::function<boost::asio::awaitable<HttpResponse>(
    HttpRequest request, std::shared_ptr<telemetry::ApiCounter> counter)>;

struct RouterOptions {
  InterfaceHandlerContext interfaces;
  ReadinessProbe readiness;
  ResumeHandler resume;                      // none: the resume callback answers 501
  std::shared_ptr<MetricsRegistry> metrics;  // none: no per-request metrics
  McpHandler mcp;                            // none: the MCP paths answer 501
  MeshHandler mesh;                          // none: the mesh endpoints answer 501
  WebSocketHandler websocket;                // none: the WebSocket routes answer 501
};

// The mesh endpoints' guard, reading CORVANE__WS_MESH_TOKEN now: 404 "mesh disabled" when it is
// unset or empty, 401 "invalid mesh token" unless x-cx-mesh-token is exactly the token (compared
// in constant time); nothing when the request may proceed.
std::optional<HttpResponse> check_mesh_token(const HeaderList& headers);

class ApiRouter {
 public:
  explicit ApiRouter(RouterOptions options);

  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

 private:
  // The fixed routes (every pattern but "/" and "/{*catchall}").
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest request, std::string_view pattern) const;
  // Into `answer`, the answer of a fixed route that runs nothing (a method the route does not
  // take, the health probes), made without a coroutine of its own; false for the others, which
  // dispatch answers.
  bool answer_at_once(const HttpRequest& request, std::string_view pattern,
                      HttpResponse& answer) const;
  boost::asio::awaitable<HttpResponse> dispatch_mcp(HttpRequest request,
                                                    std::string_view pattern) const;
  RouterOptions options_;
};

// The segments of a path after its first "/", empty ones kept; whether none is empty.
std::vector<std::string_view> path_segments(std::string_view path);
bool all_segments_nonempty(const std::vector<std::string_view>& parts);

// The route pattern a path is served by ("/livez", "/mcp/{server}", "/{*catchall}", "/"...).
std::string_view route_pattern(std::string_view path);

}  // namespace corvane::http_server
