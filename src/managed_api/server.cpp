#include "managed_api/server.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "core/env_settings.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "deferred/resume.hpp"
#include "deferred/run_store.hpp"
#include "http_server/client_address.hpp"
#include "http_server/config_run.hpp"
#include "http_server/health.hpp"
#include "http_server/responses.hpp"
#include "http_server/router.hpp"
#include "http_server/text_decoding.hpp"
#include "managed_api/admin_endpoints.hpp"
#include "managed_api/console_jwt.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/replies.hpp"
#include "managed_api/settings.hpp"
#include "managed_api/variables.hpp"
#include "realtime/mesh_endpoints.hpp"
#include "records/interface_result.hpp"
#include "runners/interface_run.hpp"
#include "template_sources/hosted_variables.hpp"
#include "templates/run_scope.hpp"
#include "websocket/routes.hpp"
#include "websocket/startup.hpp"

namespace corvane::managed_api {
namespace {

using http_server::HttpRequest;
using http_server::HttpResponse;

constexpr std::string_view target = "corvane_managed_api::server";
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

enum class Methods { Any, Post, Get };

struct Route {
  std::string_view path;
  Methods methods;
};

// The fixed routes; every other path reaches the catch-all.
constexpr Route kRoutes[] = {
    {"/config/schema", Methods::Any},
    {"/config/validate", Methods::Any},
    {"/v2/config/validate", Methods::Any},
    {"/v2/config/run", Methods::Any},
    {"/v2/config/validate/batch", Methods::Any},
    {"/v2/module/types", Methods::Any},
    {"/v2/module/validate", Methods::Any},
    {"/v2/test/run", Methods::Any},
    {"/variable", Methods::Any},
    {"/variables", Methods::Any},
    {"/trace", Methods::Any},
    {"/traces", Methods::Any},
    {"/internal/trace/start", Methods::Post},
    {"/internal/ws/publish", Methods::Post},
    {"/internal/ws/channels", Methods::Post},
    {"/internal/ws/presence", Methods::Post},
    {"/internal/mqtt/publish", Methods::Post},
    {"/internal/cache/stats", Methods::Any},
    {"/internal/database/stats", Methods::Any},
    {"/cache/multi-node", Methods::Any},
    {"/internal/cache/get", Methods::Any},
    {"/livez", Methods::Get},
    {"/readyz", Methods::Get},
    {"/mqtt", Methods::Get},
};

constexpr Route kResumeRoute{"/_cx/resume/{org_uuid}/{token}", Methods::Post};
constexpr Route kWebSocketRoute{"/ws/{org_uuid}/{environment}/{interface}", Methods::Get};
constexpr std::string_view kCatchAll = "/{*catchall}";

std::optional<Route> route_of(std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.path == path) return route;
  }
  auto parts = http_server::path_segments(path);
  if (http_server::all_segments_nonempty(parts) && parts.size() == 4) {
    if (parts[0] == "_cx" && parts[1] == "resume") return kResumeRoute;
    if (parts[0] == "ws") return kWebSocketRoute;
  }
  return std::nullopt;
}

HttpResponse method_not_allowed(Methods methods) {
  return HttpResponse{405, {{"allow", methods == Methods::Get ? "GET,HEAD" : "POST"}}, {}};
}

boost::asio::awaitable<std::expected<std::vector<Uuid>, std::string>> console_orgs(
    const http_server::HeaderList& headers) {
  auto verify = verify_jwt_header(headers);
  auto claims = co_await std::move(verify);
  if (!claims) co_return std::unexpected(std::move(claims.error()));
  std::vector<Uuid> orgs;
  for (const auto& [org, roles] : claims->orgs) orgs.push_back(org);
  co_return orgs;
}

boost::asio::awaitable<std::expected<bool, HttpResponse>> owns_configuration(
    Uuid organization, Uuid configuration) {
  auto check = configuration_belongs_to(organization, configuration);
  auto owned = co_await std::move(check);
  if (!owned) co_return std::unexpected(store_failure_response(owned.error()));
  co_return *owned;
}

// The configuration-run endpoint over the node's console-token check and its run services: the
// submitted configuration runs like any request's, its result written as the run-result record.
http_server::ConfigRunContext config_run_context(const ManagedApiContext& context) {
  http_server::ConfigRunContext run_context;
  run_context.verify_token = console_orgs;
  run_context.owns_configuration = owns_configuration;
  if (!context.services) return run_context;
  run_context.run = [services = context.services, counter = context.counter](
                        http_server::RunRequest request)
      -> boost::asio::awaitable<std::expected<boost::json::value, HttpResponse>> {
    runners::RunRequest run;
    static_cast<templates::RunScope&>(run) = std::move(request);
    run.organization_uuid = std::move(request.organization);
    run.api_counter = counter;
    // A run that could not read a hosted variable answers the endpoint as an outage does; the
    // run logged the control plane's text.
    auto unread = std::make_shared<templates::UnreadSources>();
    run.unread = unread;
    auto op = runners::run_interface(std::move(run), services);
    const runners::InterfaceResult result = co_await std::move(op);
    if (auto first = unread->first()) {
      const auto failure = template_sources::store_failure_of(*first);
      boost::json::object body{{"success", false}, {"msg", failure.public_text()}};
      co_return std::unexpected(json_reply(failure.status(), json::to_text(body)));
    }
    co_return boost::json::parse(records::write_interface_result_json(result));
  };
  return run_context;
}

}  // namespace

namespace {
std::mutex console_routes_mutex;
ConsoleRoutes& console_routes_slot() {
  static ConsoleRoutes routes;
  return routes;
}
bool is_console_route(std::string_view pattern) {
  for (std::string_view p : {"/config/schema", "/config/validate", "/v2/config/validate",
                             "/v2/config/validate/batch", "/v2/module/types", "/v2/module/validate",
                             "/v2/test/run", "/trace", "/traces", "/internal/trace/start"}) {
    if (p == pattern) return true;
  }
  return false;
}
}  // namespace

void install_console_routes(ConsoleRoutes routes) {
  std::lock_guard lock(console_routes_mutex);
  console_routes_slot() = std::move(routes);
}

ConsoleRoutes installed_console_routes() {
  std::lock_guard lock(console_routes_mutex);
  return console_routes_slot();
}

std::vector<std::string_view> managed_route_patterns() {
  std::vector<std::string_view> out;
  for (const auto& route : kRoutes) out.push_back(route.path);
  out.insert(out.end(), {kResumeRoute.path, kWebSocketRoute.path, kCatchAll});
  return out;
}

std::uint64_t managed_body_limit(const char* value) {
  constexpr std::uint64_t kDefault = 104'857'600;
  if (value == nullptr) return kDefault;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return kDefault;
  if (text.find_first_not_of('0') == std::string_view::npos) return 0;
  return env::parse_plain_u64(text).value_or(kDefault);
}

ManagedRouter::ManagedRouter(ManagedServerOptions options) : options_(std::move(options)) {
  if (!options_.context.counter) {
    options_.context.counter = std::make_shared<telemetry::ApiCounter>();
  }
}

boost::asio::awaitable<HttpResponse> ManagedRouter::handle(HttpRequest request) const {
  // Cross-origin: every OPTIONS request is a preflight answered here.
  if (request.method == "OPTIONS") {
    co_return HttpResponse{200,
                           {{"access-control-allow-origin", "*"},
                            {"access-control-allow-methods", "*"},
                            {"access-control-allow-headers", "*"},
                            {"vary", std::string(kVary)}},
                           {}};
  }
  auto op = dispatch(std::move(request));
  HttpResponse response = co_await std::move(op);
  http_server::set_header(response.headers, "access-control-allow-origin", "*");
  response.headers.push_back({"vary", std::string(kVary)});
  co_return response;
}

boost::asio::awaitable<HttpResponse> ManagedRouter::dispatch(HttpRequest request) const {
  const std::string path(http_server::uri_path(request.target));
  auto route = route_of(path);
  if (!route) {
    auto op = handle_managed_request(options_.context, std::move(request));
    co_return co_await std::move(op);
  }
  if (route->methods == Methods::Post && request.method != "POST") {
    co_return method_not_allowed(Methods::Post);
  }
  if (route->methods == Methods::Get && request.method != "GET" && request.method != "HEAD") {
    co_return method_not_allowed(Methods::Get);
  }
  const std::string_view pattern = route->path;
  if (pattern == "/livez") co_return http_server::handle_livez();
  if (pattern == "/readyz") {
    co_return http_server::handle_readyz([] { return std::optional<std::size_t>(0); });
  }
  if (pattern == "/variable" || pattern == "/variables" || pattern == "/internal/database/stats" ||
      pattern == "/v2/config/run") {
    // The configuration-run endpoint reads at most 2 MiB; the others take what the listener let in.
    auto body = pattern == "/v2/config/run" ? http_server::read_config_run_body(request)
                                            : http_server::read_json_request_body(request, SIZE_MAX);
    if (!body) co_return std::move(body.error());
    if (pattern == "/variable") {
      auto op = handle_variable_fetch(request.method, std::move(*body), options_.run_mode);
      co_return co_await std::move(op);
    }
    if (pattern == "/variables") {
      auto op = handle_variables(request.method, std::move(request.headers), std::move(*body));
      co_return co_await std::move(op);
    }
    if (pattern == "/internal/database/stats") {
      auto op = handle_database_stats(request.method, std::move(request.headers));
      co_return co_await std::move(op);
    }
    // The handler keeps a reference to its context while it runs.
    const auto run_context = config_run_context(options_.context);
    auto client = http_server::request_client(request);
    auto op = http_server::handle_config_run(run_context, std::move(request.headers),
                                             std::move(*body), std::move(client), request.caller);
    co_return co_await std::move(op);
  }
  if (pattern == "/cache/multi-node" || pattern == "/internal/cache/get" ||
      pattern == "/internal/cache/stats") {
    auto body = http_server::read_json_request_body(request, SIZE_MAX);
    if (!body) co_return std::move(body.error());
    if (pattern == "/cache/multi-node") {
      auto op = handle_multi_node_cache(std::move(request.method), std::move(request.headers),
                                        std::move(*body), options_.cache_access);
      co_return co_await std::move(op);
    }
    if (pattern == "/internal/cache/get") {
      auto op = handle_internal_cache_get(std::move(request.method), std::move(request.headers),
                                          std::move(*body), options_.cache_access);
      co_return co_await std::move(op);
    }
    auto op = handle_internal_cache_stats(std::move(request.method), std::move(request.headers),
                                          std::move(*body), options_.cache_access);
    co_return co_await std::move(op);
  }
  if (pattern.starts_with("/internal/ws/") || pattern == "/internal/mqtt/publish") {
    if (auto refusal = http_server::check_mesh_token(request.headers)) {
      co_return std::move(*refusal);
    }
    auto op = realtime::answer_mesh_request(std::string(pattern), std::move(request.body));
    auto reply = co_await std::move(op);
    co_return HttpResponse{
        reply.status, {{"content-type", std::move(reply.content_type)}}, std::move(reply.body)};
  }
  if (pattern == kResumeRoute.path) {
    auto parts = http_server::path_segments(path);
    // Suspended runs of a managed node are stored under the canonical text of their
    // organization's UUID: any form of it names the same organization.
    std::string org = http_server::percent_decode_bytes(parts[2], false);
    if (auto canonical = canonical_uuid(org)) org = std::move(*canonical);
    auto op = deferred::answer_resume_callback(std::move(org),
                                               http_server::percent_decode_bytes(parts[3], false),
                                               std::move(request.body));
    auto answer = co_await std::move(op);
    co_return HttpResponse{answer.status, http_server::product_headers(), std::move(answer.body)};
  }
  if ((pattern == "/mqtt" || pattern.starts_with("/ws/")) && options_.websocket) {
    auto op = options_.websocket(std::move(request), options_.context.counter);
    co_return co_await std::move(op);
  }
  if (options_.console_routes && is_console_route(pattern)) {
    auto op = options_.console_routes(std::string(pattern), std::move(request), options_.context,
                                      options_.cache_access);
    co_return co_await std::move(op);
  }
  // Endpoints whose subsystems this build does not have yet.
  co_return http_server::not_available_response(std::string("the endpoint ") + std::string(pattern));
}

std::expected<std::unique_ptr<ManagedApiServer>, http_server::BindError> ManagedApiServer::start(
    boost::asio::io_context& io, ManagedServerOptions options) {
  auto listener = http_server::Listener::bind(io, options.address);
  if (!listener) return std::unexpected(listener.error());
  http_server::ConnectionLimits limits =
      options.limits ? *options.limits : http_server::connection_limits_from_environment();
  if (!options.limits) limits.max_body = managed_settings().max_body;
  std::unique_ptr<ManagedApiServer> server(new ManagedApiServer());
  server->listener_ = std::move(*listener);
  auto router = std::make_shared<const ManagedRouter>(std::move(options));
  server->listener_->start(
      [router](HttpRequest request) { return router->handle(std::move(request)); }, limits);
  return server;
}

ManagedApiServer::~ManagedApiServer() { stop(); }

std::uint16_t ManagedApiServer::port() const { return listener_->port(); }

void ManagedApiServer::stop() {
  if (listener_) listener_->stop();
}

boost::asio::awaitable<void> start_managed_api_server(ManagedServerOptions options) {
  CORVANE_DEBUG(target, "starting api server", {"address", options.address});
  if (auto pool = control_plane_pool()) {
    auto attach = deferred::attach_run_store(*pool);
    auto attached = co_await std::move(attach);
    if (!attached) {
      CORVANE_WARN(target, "could not create the deferred runs table", {"error", attached.error()});
    }
  } else {
    CORVANE_WARN(target, "no control-plane pool; suspended runs are unavailable on this node");
  }
  auto executor = co_await boost::asio::this_coro::executor;
  if (options.install_capture) options.context.capture = options.install_capture(executor);
  auto& io = static_cast<boost::asio::io_context&>(
      boost::asio::query(executor, boost::asio::execution::context));
  const std::string address = options.address;
  if (!options.websocket) {
    auto ws_starting = websocket::init_websocket_system(io);
    co_await std::move(ws_starting);
    options.websocket = websocket::build_ws_router(true, options.context.services);
  }
  auto server = ManagedApiServer::start(io, std::move(options));
  if (!server) http_server::exit_on_bind_error(address, server.error());
  boost::asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(24));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace corvane::managed_api
