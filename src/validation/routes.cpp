/*
 * Dispatches one console request to its handler by comparing the path with the routes in turn. The
 * JSON body is read first, and a read error becomes the response before a route is looked at.
 * Method, headers and body then move into one ConsoleRequest that the chosen handler takes over,
 * and its result is awaited and returned.
 */
#include "validation/routes.hpp"

#include <boost/url/parse.hpp>

#include "http_server/config_run.hpp"
#include "validation/bullet_trace.hpp"
#include "validation/config_validate.hpp"
#include "validation/test_run.hpp"

namespace corvane::validation {

namespace {

// Keeps the host alone, without scheme, port or path; a URL that does not parse gives an empty
// string.
std::string platform_host(const std::string& public_url) {
  auto parsed = boost::urls::parse_uri(public_url);
  return parsed ? std::string(parsed->host()) : std::string();
}

}  // namespace

boost::asio::awaitable<http_server::HttpResponse> serve_console_route(
    std::string path, http_server::HttpRequest request, const managed_api::ManagedApiContext& context,
    const managed_api::CacheEndpointAccess& access) {
  auto body = http_server::read_json_request_body(request, SIZE_MAX);
  if (!body) co_return std::move(body.error());
  if (path == "/config/schema") co_return handle_config_schema();
  // The request is spent here, so the body has to be read before this line.
  ConsoleRequest console{std::move(request.method), std::move(request.headers), std::move(*body)};
  if (path == "/config/validate") {
    auto op = handle_config_validate(std::move(console), access);
    co_return co_await std::move(op);
  }
  if (path == "/v2/config/validate") {
    auto op = handle_config_validate_v2(std::move(console), access);
    co_return co_await std::move(op);
  }
  if (path == "/v2/config/validate/batch") {
    auto op = handle_config_validate_batch(std::move(console), access);
    co_return co_await std::move(op);
  }
  if (path == "/v2/module/types") {
    auto op = handle_module_types(std::move(console), access);
    co_return co_await std::move(op);
  }
  if (path == "/v2/module/validate") {
    auto op = handle_module_validate(std::move(console), access);
    co_return co_await std::move(op);
  }
  if (path == "/v2/test/run") {
    TestRunContext run;
    run.counter = context.counter;
    run.region = context.region;
    run.platform_host = platform_host(context.public_url);
    auto op = handle_test_run(std::move(console), access, std::move(run));
    co_return co_await std::move(op);
  }
  if (path == "/trace") {
    auto op = handle_trace(std::move(console), access);
    co_return co_await std::move(op);
  }
  if (path == "/traces") {
    auto op = handle_traces(std::move(console), access);
    co_return co_await std::move(op);
  }
  // Reached by a path that matched nothing above, so a new route must be tested before this point.
  auto op = handle_internal_trace_start(std::move(console), access);
  co_return co_await std::move(op);
}

void install_validation_routes() { managed_api::install_console_routes(&serve_console_route); }

}  // namespace corvane::validation
