#include "http_server/server.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/io_lanes.hpp"
#include "core/log.hpp"
#include "http_server/client_address.hpp"
#include "http_server/docs_store.hpp"
#include "http_server/router.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view target = "corvane_http_server";

boost::asio::awaitable<HttpResponse> serve_metrics(std::shared_ptr<MetricsRegistry> registry,
                                                   HttpRequest request) {
  if (uri_path(request.target) != "/metrics") {
    co_return HttpResponse{404, {{"content-type", "text/plain; charset=utf-8"}}, "not found"};
  }
  if (request.method != "GET" && request.method != "HEAD") {
    co_return HttpResponse{
        405, {{"content-type", "text/plain; charset=utf-8"}, {"allow", "GET,HEAD"}},
        "method not allowed"};
  }
  co_return HttpResponse{200, {{"content-type", "text/plain; charset=utf-8"}}, registry->render()};
}

std::shared_ptr<MetricsRegistry> process_registry() {
  if (auto existing = installed_metrics_registry()) return existing;
  install_metrics_registry(make_request_metrics_registry());
  return installed_metrics_registry();
}

}  // namespace

std::string listen_address(const ServerOptions& options) {
  return options.address + ":" + std::to_string(options.port);
}

namespace {

// GET /metrics of `registry` served on the bound `listener`.
std::unique_ptr<Listener> serve_metrics_on(std::unique_ptr<Listener> listener,
                                           const std::string& bind_text,
                                           std::shared_ptr<MetricsRegistry> registry,
                                           const ConnectionLimits& limits) {
  CORVANE_INFO(target, "serving Prometheus /metrics", {"bind", bind_text});
  listener->start(
      [registry = std::move(registry)](HttpRequest request) {
        return serve_metrics(registry, std::move(request));
      },
      limits,
      // The API serves on without the metrics listener; nothing starts it again.
      [](const std::string& error) {
        CORVANE_ERROR(target, "metrics listener stopped", {"error", error});
      });
  return listener;
}

}  // namespace

std::unique_ptr<Listener> start_metrics_listener(boost::asio::io_context& io,
                                                 const std::string& bind_text,
                                                 std::shared_ptr<MetricsRegistry> registry,
                                                 const ConnectionLimits& limits) {
  auto listener = Listener::bind(io, bind_text);
  if (!listener) {
    std::string error = listener.error().text;
    CORVANE_ERROR(target, "failed to bind metrics listener", {"error", error}, {"bind", bind_text});
    return nullptr;
  }
  return serve_metrics_on(std::move(*listener), bind_text, std::move(registry), limits);
}

std::expected<std::unique_ptr<HttpServer>, BindError> HttpServer::start(
    boost::asio::io_context& io, ServerOptions options) {
  std::string address = listen_address(options);
  auto api = Listener::bind(io, address);
  if (!api) {
    api.error().address = std::move(address);
    return std::unexpected(api.error());
  }
  // The metrics listener is bound beside the API's, before either serves. Metrics are the
  // operator's side road: a port it cannot take is told at ERROR and the API serves on without it.
  const bool metrics_on = !metrics_bind_disabled(options.metrics_address);
  std::unique_ptr<Listener> metrics_listener;
  if (metrics_on) {
    auto bound = Listener::bind(io, options.metrics_address);
    if (bound) {
      metrics_listener = std::move(*bound);
    } else {
      CORVANE_ERROR(target, "failed to bind metrics listener", {"error", bound.error().text},
                    {"bind", options.metrics_address});
    }
  }

  std::unique_ptr<HttpServer> server(new HttpServer());
  server->api_ = std::move(*api);
  const ConnectionLimits limits =
      options.limits ? *options.limits : connection_limits_from_environment();

  // The recorder exists before the router, which records into it.
  std::shared_ptr<MetricsRegistry> metrics;
  if (metrics_on) metrics = options.metrics ? options.metrics : process_registry();

  RouterOptions router_options;
  // A change's route table is built by its maker as it makes the change (a request that comes in
  // the moment between builds it itself); the tables let go are freed on the runtime's
  // background context, never on a lane.
  auto& background = core::background_context(io);
  auto routes = std::make_shared<const RouteCache>(
      options.configs, std::move(options.configs_generation),
      [&background](std::function<void()> job) { boost::asio::post(background, std::move(job)); });
  if (options.configs_changed) {
    server->route_updates_ = options.configs_changed([routes] { routes->refresh(); });
  }
  // The proxies the configurations trust: their clients count apart under the connection cap.
  TrustedPeers trusted_peers = [routes]() -> std::shared_ptr<const TrustedProxies> {
    auto table = routes->table();
    if (table->trusted_proxies().empty()) return nullptr;
    return std::shared_ptr<const TrustedProxies>(table, &table->trusted_proxies());
  };
  router_options.interfaces.routes = std::move(routes);
  router_options.interfaces.runner = std::move(options.runner);
  router_options.interfaces.known_answer = std::move(options.known_answer);
  router_options.interfaces.known_answer_at_once = std::move(options.known_answer_at_once);
  router_options.interfaces.start_detached = std::move(options.start_detached);
  // No proxy is believed: the peer is the client, and each interface's network policy decides
  // which forwarded addresses it trusts.
  router_options.interfaces.roads = options.roads;
  router_options.interfaces.docs = options.docs ? options.docs : DocsStore::process_wide();
  router_options.interfaces.api_counter =
      options.api_counter ? std::move(options.api_counter)
                          : std::make_shared<telemetry::ApiCounter>();
  router_options.mcp = std::move(options.mcp);
  router_options.mesh = std::move(options.mesh);
  router_options.websocket = std::move(options.websocket);
  router_options.readiness = std::move(options.readiness);
  router_options.resume = std::move(options.resume);
  router_options.metrics = metrics;
  auto router = std::make_shared<const ApiRouter>(std::move(router_options));
  if (metrics_listener) {
    server->metrics_ = serve_metrics_on(std::move(metrics_listener), options.metrics_address,
                                        std::move(metrics), limits);
  }
  server->api_->start(
      [router](HttpRequest request) { return router->handle(std::move(request)); }, limits,
      // Serving is not meant to end: a server that can no longer accept is no server, so the
      // process ends with a failure and its supervisor can start it again.
      [](const std::string& error) {
        CORVANE_ERROR(target, "api server stopped serving", {"error", error});
        std::fflush(nullptr);
        std::_Exit(1);
      },
      std::move(trusted_peers));
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  if (api_) api_->stop();
  if (metrics_) metrics_->stop();
}

std::uint16_t HttpServer::port() const { return api_->port(); }

std::optional<std::uint16_t> HttpServer::metrics_port() const {
  if (!metrics_) return std::nullopt;
  return metrics_->port();
}

void prepare_self_hosted_server(boost::asio::io_context& io, const ServerOptions& options) {
  std::string address = listen_address(options);
  CORVANE_DEBUG(target, "starting api server", {"address", address});
  DocsBuilderOptions docs;
  docs.listen_address = std::move(address);
  docs.configs = options.configs;
  docs.title = options.docs_title;
  docs.description = options.docs_description;
  docs.store = options.docs;
  // Rebuilt on the background context: the document of a large configuration takes a while.
  spawn_docs_builder(core::background_context(io), std::move(docs));
}

std::unique_ptr<HttpServer> start_self_hosted_server(boost::asio::io_context& io,
                                                     ServerOptions options) {
  auto server = HttpServer::start(io, std::move(options));
  if (!server) exit_on_bind_error(server.error().address, server.error());
  return std::move(*server);
}

}  // namespace corvane::http_server
