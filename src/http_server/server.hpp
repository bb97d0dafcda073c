#pragma once
// The self-hosted HTTP server: the API listener with its router, and the metrics listener beside
// it. The interface runner, the configuration registry and the readiness sources come in through
// the options, so the server can run before and without them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/api_counter.hpp"
#include "http_server/health.hpp"
#include "http_server/listener.hpp"
#include "http_server/mcp_route.hpp"
#include "http_server/metrics.hpp"
#include "http_server/router.hpp"
#include "http_server/run_input.hpp"
#include "plan/road.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::http_server {

class DocsStore;

inline constexpr std::string_view kDefaultMetricsBind = "127.0.0.1:9090";

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 4111;
  // The metrics bind text; "off", "none" or "disabled" (trimmed, any case) switch metrics off.
  std::string metrics_address = std::string(kDefaultMetricsBind);

  ConfigSnapshot configs;
  // Moves whenever `configs` would give other configurations; none: the route table is built
  // for every request (for tests that swap configurations freely).
  ConfigGeneration configs_generation;
  // Where the route table of a change is built at once, by the change's maker (the directory
  // watcher, off the lanes), so that it is served from the moment the change is made; none: the
  // first request that sees the generation move has it built off the lanes meanwhile.
  ConfigChanges configs_changed;
  InterfaceRunner runner;
  // Runs whose answer the interface's plan knows, answered without the runner (those that need
  // no waiting at once); none: all go to it.
  KnownAnswer known_answer;
  KnownAnswerAtOnce known_answer_at_once;
  ReadinessProbe readiness;
  // The MCP endpoint behind "/mcp" and "/mcp/{server}"; none: those paths answer 501.
  McpHandler mcp;
  // The cluster mesh's internal endpoints; none: they answer 501 once the token passed.
  MeshHandler mesh;
  // The WebSocket routes; none: they answer 501.
  WebSocketHandler websocket;
  // The process's request counter, handed to every run and MCP request; none: a fresh one.
  std::shared_ptr<telemetry::ApiCounter> api_counter;

  // The process switches of the roads and what the run services fix for them
  // (runners::road_settings(services)): with CX_FASTPATH_BORROW, JSON bodies of compiled
  // interfaces go to the runner unparsed.
  plan::RoadSettings roads;
  // Sizes, time-outs and the connection cap of both listeners; none:
  // connection_limits_from_environment().
  std::optional<ConnectionLimits> limits;
  // Starts the runs of interfaces that answer early; none: such requests get 501.
  DetachedStarter start_detached;
  // The resume callback of suspended runs; none: the route answers 501.
  ResumeHandler resume;
  // The metrics registry; none: the process-wide one.
  std::shared_ptr<MetricsRegistry> metrics;
  // The API documentation: the store docs.json is answered from (none: the process-wide one) and
  // the document's title and description (none: "API Documentation" and the empty text).
  std::shared_ptr<DocsStore> docs;
  std::optional<std::string> docs_title;
  std::optional<std::string> docs_description;
};

// The listen address: address, ":" and the port, nothing else changed.
std::string listen_address(const ServerOptions& options);

class HttpServer {
 public:
  // Binds the API listener and the metrics listener (unless switched off), builds the router,
  // then serves both. Fails when the API listener cannot be bound (the error names its address
  // and setting); a metrics listener that cannot be bound is logged ("failed to bind metrics
  // listener") and left out.
  static std::expected<std::unique_ptr<HttpServer>, BindError> start(boost::asio::io_context& io,
                                                                    ServerOptions options);
  ~HttpServer();

  std::uint16_t port() const;
  // The metrics listener's port, when it runs.
  std::optional<std::uint16_t> metrics_port() const;

  void stop();

 private:
  HttpServer() = default;
  std::unique_ptr<Listener> api_;
  std::unique_ptr<Listener> metrics_;
  loading::ConfigsSubscription route_updates_;  // to configs_changed
};

// The server command's first step, before its background services start: logs "starting api
// server", builds the API documentation and starts its rebuilds on configuration changes.
void prepare_self_hosted_server(boost::asio::io_context& io, const ServerOptions& options);

// start() for the server command, its last step: ends the process with status 1 when the API
// listener cannot be bound.
std::unique_ptr<HttpServer> start_self_hosted_server(boost::asio::io_context& io,
                                                     ServerOptions options);

// The metrics listener on `bind_text`: GET /metrics renders `registry`. A bind failure is logged
// ("failed to bind metrics listener") and gives nothing; accepting that ends on an error is logged
// ("metrics listener stopped") and the listener stays stopped.
std::unique_ptr<Listener> start_metrics_listener(boost::asio::io_context& io,
                                                 const std::string& bind_text,
                                                 std::shared_ptr<MetricsRegistry> registry,
                                                 const ConnectionLimits& limits = {});

}  // namespace corvane::http_server
