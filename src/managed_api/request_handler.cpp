#include "managed_api/request_handler.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/uuid.hpp"
#include "deferred/detach.hpp"
#include "runners/server_runs.hpp"
#include "http_server/body_reader.hpp"
#include "http_server/caller_watch.hpp"
#include "http_server/docs_assets.hpp"
#include "http_server/docs_document.hpp"
#include "http_server/interface_handler.hpp"
#include "http_server/responses.hpp"
#include "managed_api/config_lookup.hpp"
#include "managed_api/replies.hpp"
#include "mcp/http.hpp"
#include "records/input_data.hpp"
#include "telemetry/span_guard.hpp"
#include "telemetry/trace.hpp"

namespace corvane::managed_api {
namespace {

using http_server::HttpResponse;

constexpr std::string_view target = "corvane_managed_api::requests";

class Source final : public mcp::ManagedMcpSource {
 public:
  boost::asio::awaitable<std::expected<mcp::ConfigList, std::string>> load_environment_configs(
      std::string organization, std::string environment) override {
    auto op = managed_api::load_environment_configs(std::move(organization), std::move(environment));
    auto loaded = co_await std::move(op);
    if (!loaded) co_return std::unexpected(loaded.error().reported());
    co_return std::move(*loaded);
  }
  boost::asio::awaitable<std::expected<mcp::ManagedConfigMatch, std::string>> find_managed_config(
      std::string organization, std::string environment, std::string route,
      std::string method) override {
    auto op = managed_api::find_managed_config(std::move(organization), std::move(environment),
                                               std::move(route), std::move(method));
    auto found = co_await std::move(op);
    if (!found) co_return std::unexpected(found.error().reported());
    co_return mcp::ManagedConfigMatch{std::move(found->config), std::move(found->interface_name)};
  }
  std::shared_ptr<const mcp::McpServerRegistry> cached_registry(
      std::string_view key) const override {
    // "{organization}:{environment}", keyed as every load keys it.
    const auto colon = key.rfind(':');
    if (colon == std::string_view::npos) return mcp_registry_cache().find(std::string(key));
    return mcp_registry_cache().find(cache_key(key.substr(0, colon), key.substr(colon + 1)));
  }
};

// The path split into organization, environment and route: at most four pieces, the fourth
// keeping its slashes, empty pieces dropped.
struct PathPieces {
  std::optional<std::string> organization;
  std::optional<std::string> environment;
  std::string route;
};

PathPieces split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  while (pieces.size() < 3) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  pieces.push_back(rest);
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty(); });
  PathPieces out;
  if (!pieces.empty()) out.organization = std::string(pieces[0]);
  if (pieces.size() > 1) out.environment = std::string(pieces[1]);
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    if (i > 2) out.route += '/';
    out.route += pieces[i];
  }
  return out;
}

HttpResponse route_refusal(std::string_view message, std::string_view method,
                           std::string_view uri) {
  boost::json::object body;
  body["error"] = message;
  body["method"] = method;
  body["uri"] = uri;
  return HttpResponse{404, http_server::product_headers(), json::to_text(body)};
}

std::uint64_t elapsed_ms(std::chrono::system_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now() - since)
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<CaptureSnapshot> capture_snapshot(const config::Interface& interface,
                                                const http_server::InputData& input,
                                                const http_server::HttpRequest& request) {
  if (!interface.capture) return std::nullopt;
  CaptureSnapshot snapshot{*interface.capture, std::nullopt, nullptr, 0};
  for (const auto& action : interface.actions) {
    if (action.replayable && !*action.replayable) {
      snapshot.first_non_replayable = action.name ? *action.name : "<unnamed action>";
      break;
    }
  }
  snapshot.request_body = std::make_shared<const boost::json::value>(
      records::serialize_input_data(records::input_record(input)));
  std::uint64_t bytes = request.target.size() + request.body.size();
  if (input.raw_body) bytes += input.raw_body->size();
  for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;
  snapshot.request_bytes = bytes;
  return snapshot;
}

HttpResponse admission_reply(const std::expected<std::string, std::string>& admitted,
                             http_server::HeaderList headers) {
  boost::json::object body;
  body["accepted"] = admitted.has_value();
  if (admitted) {
    body["request_id"] = *admitted;
    return HttpResponse{202, std::move(headers), json::to_text(body)};
  }
  body["error"] = admitted.error();
  return HttpResponse{429, std::move(headers), json::to_text(body)};
}


// The documentation UI's files, whatever the method and before anything else.
std::optional<HttpResponse> docs_asset_reply(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (auto asset = http_server::serve_docs_asset(path)) {
    return HttpResponse{200, {}, std::string(*asset)};
  }
  return std::nullopt;
}

// The request as the run reads it; the body's exact bytes are kept apart for an interface that
// wants them.
struct RequestInput {
  http_server::InputData input;
  std::optional<std::string> raw_body;
  std::optional<std::string> raw_bytes;
};

// The run's input from the request; a body that does not parse is refused.
std::expected<RequestInput, HttpResponse> read_input(const ManagedApiContext& context,
                                                     const http_server::HttpRequest& request,
                                                     const std::string& path) {
  RequestInput read;
  http_server::InputData& input = read.input;
  input.method = request.method;
  input.path = path;
  input.params = http_server::request_params(http_server::uri_query(request.target));
  input.headers = http_server::request_header_object(request.headers);
  input.ip = http_server::client_ip(request.headers, request.peer, context.trusted_proxies);
  std::string content_type;
  if (auto ct = http_server::find_header(request.headers, "content-type");
      ct && http_server::is_visible_ascii(*ct)) {
    content_type = std::string(*ct);
  }
  auto parsed = http_server::read_request_body(request.body, content_type, false);
  if (!parsed) {
    CORVANE_WARN(target, "failed to parse request body", {"error", parsed.error().message});
    return std::unexpected(bad_request_response("failed to parse request body"));
  }
  input.body = std::move(parsed->value);
  read.raw_body = std::move(parsed->raw_body);
  read.raw_bytes = std::move(parsed->raw_bytes);
  return read;
}

// The request's span, named by the path without its slashes, under the caller's trace context.
telemetry::Span start_request_span(const http_server::HttpRequest& request,
                                   const std::string& path) {
  std::string span_name;
  for (char c : path) {
    if (c != '/') span_name += c;
  }
  telemetry::StartOptions span_options;
  span_options.kind = telemetry::SpanKind::Server;
  telemetry::Span span = telemetry::start_span_from_headers(
      span_name,
      [&](std::string_view name) { return http_server::find_header(request.headers, name); },
      std::move(span_options));
  span.set_attribute("http.method", std::string_view(request.method));
  span.set_attribute("url.path", std::string_view(path));
  const std::string& host = host_name();
  span.set_attribute("server.address", host.empty() ? std::string_view("unknown") : host);
  return span;
}

// A path that names no organization or no environment is refused.
std::optional<HttpResponse> path_refusal(const PathPieces& pieces,
                                         const http_server::HttpRequest& request) {
  if (!pieces.organization) {
    return route_refusal("URI must have an organization UUID", request.method, request.target);
  }
  if (!pieces.environment) {
    return route_refusal("URI must have an environment", request.method, request.target);
  }
  return std::nullopt;
}

// Whether the route is the environment's MCP endpoint: "mcp", or "mcp/{server}".
bool is_mcp_route(std::string_view route) {
  return route.starts_with("mcp") && (route.size() == 3 || route[3] == '/');
}

// The environment's MCP endpoint: its event stream, or a message to it (to the server the route
// names after "mcp/", if any).
boost::asio::awaitable<HttpResponse> serve_mcp(const ManagedApiContext& context,
                                               const http_server::HttpRequest& request,
                                               const http_server::InputData& input,
                                               const PathPieces& pieces) {
  if (request.method == "GET" || request.method == "HEAD") {
    co_return mcp::mcp_event_stream_response(request.headers, input.ip ? input.ip->socket : "");
  }
  const std::string& route = pieces.route;
  const std::string& organization = *pieces.organization;
  std::optional<std::string> server;
  if (route.size() > 4) server = route.substr(4);
  mcp::ManagedMcpContext mcp_context{managed_mcp_source(), context.runner, context.region};
  // The endpoint is the organization's the path names now, by its UUID (a custom path that
  // names none stays as written and finds nothing).
  auto resolving = resolve_organization(organization);
  auto resolved = co_await std::move(resolving);
  std::string named = resolved && *resolved ? std::move(**resolved) : organization;
  auto op = mcp::handle_managed_mcp(mcp_context, input.body, std::move(named),
                                    *pieces.environment, request.headers, context.counter,
                                    std::move(server), input.ip);
  auto watched = http_server::unless_caller_leaves(request.caller, std::move(op));
  auto answered = co_await std::move(watched);
  if (!answered) co_return http_server::caller_left_response();
  co_return std::move(*answered);
}

// A route no deployed interface answers: the environment's documentation document or page,
// else 404 with why the lookup found none; a control plane that did not answer the lookup, or
// the documentation's load, answers 503 or 500.
boost::asio::awaitable<HttpResponse> unserved_route(
    const ManagedApiContext& context, const http_server::HttpRequest& request,
    const PathPieces& pieces, postgres::LookupFailure failure,
    std::chrono::system_clock::time_point started) {
  if (pieces.route == "docs.json") {
    auto op = managed_docs_document(context, *pieces.organization, *pieces.environment);
    auto document = co_await std::move(op);
    if (document) co_return std::move(*document);
    failure = std::move(document.error());
  } else if (pieces.route == "documentation") {
    co_return managed_docs_page();
  }
  boost::json::object body;
  body["error"] = failure.reported();
  body["method"] = request.method;
  body["uri"] = request.target;
  body["st"] = elapsed_ms(started);
  // A control plane that does not answer is no answer about the route: the caller may try again
  // (503), or the node is at fault (500).
  co_return HttpResponse{failure.status(), http_server::product_headers(), json::to_text(body)};
}

// The interface that serves the route and the organization whose run it is.
struct Served {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string interface_name;
  const config::Interface* interface = nullptr;
  std::string owner;
};

// The found configuration's interface, none when the configuration lacks it or names no
// organization. The owner is the organization the route resolved to (the owner of the row that
// serves it), whatever the path named it by: the run, its counters, its detached-run slot and its
// capture are its own.
std::optional<Served> served_interface(ManagedConfigMatch found) {
  Served served;
  served.interface_name = std::move(found.interface_name);
  served.config = std::move(found.config);
  if (!served.config) return std::nullopt;
  auto entry = served.config->interfaces.find(served.interface_name);
  if (entry == served.config->interfaces.end() || !entry->second) return std::nullopt;
  served.interface = entry->second.get();
  const auto tenancy = config::tenancy_of(*served.config);
  if (!tenancy) return std::nullopt;
  served.owner = to_string(tenancy->organization);
  return served;
}

// What a run is counted and captured under.
struct RunAccount {
  telemetry::ApiCounterLabels labels;
  std::shared_ptr<telemetry::ApiCounter> counter;
  std::optional<CaptureSnapshot> snapshot;
  std::chrono::system_clock::time_point started;
};

telemetry::ApiCounterLabels run_labels(const ManagedApiContext& context, const Served& served,
                                         const std::string& environment) {
  return telemetry::ApiCounterLabels{served.owner,
                                       served.config->cx_uuid ? *served.config->cx_uuid
                                                              : "unknown",
                                       environment,
                                       "managed",
                                       context.region,
                                       "http"};
}

http_server::RunRequest run_request(const Served& served, http_server::InputData input,
                                    const std::string& environment, telemetry::Span& span,
                                    const RunAccount& account) {
  http_server::RunRequest run;
  run.config = served.config;
  run.interface_name = served.interface_name;
  run.input = std::move(input);
  run.organization = served.owner;
  run.environment = environment;
  run.trace = span.context();
  run.api_counter = account.counter;
  run.started = account.started;
  return run;
}

// The capture of a finished run, from the request's snapshot (none without a `capture` setting).
CaptureRecord capture_record(const RunAccount& account, const std::string& interface_name,
                             std::uint64_t ms, std::size_t response_size,
                             const boost::json::value& output, unsigned status) {
  const auto& snapshot = account.snapshot;
  CaptureRecord record;
  record.run_id = to_string(new_uuid_v4());
  record.first_non_replayable = snapshot ? snapshot->first_non_replayable : std::nullopt;
  record.labels = account.labels;
  record.interface_name = interface_name;
  record.elapsed_ms = ms;
  record.response_size = response_size;
  record.request_body = snapshot ? snapshot->request_body : nullptr;
  record.request_bytes = snapshot ? snapshot->request_bytes : 0;
  record.response_body = std::make_shared<const boost::json::value>(output);
  record.status = status;
  record.failed = status >= 400;
  return record;
}

// An interface that answers early: the run is admitted as a detached run (202), or refused when
// the organization's slots are full (429); it is captured when it ends, like an inline one.
boost::asio::awaitable<HttpResponse> run_detached(const ManagedApiContext& context,
                                                  http_server::RunRequest run,
                                                  const Served& served, RunAccount account,
                                                  telemetry::Span& span) {
  if (!context.services) co_return http_server::not_available_response("detached runs");
  deferred::DetachedRun detached;
  detached.counter = account.counter;
  detached.labels = account.labels;
  detached.started = account.started;
  detached.request = runners::to_run_request(std::move(run));
  detached.services = context.services;
  if (context.capture && account.snapshot) {
    detached.on_finished = [sink = context.capture, owner = served.owner, account,
                            interface_name = served.interface_name](
                               std::uint16_t status, const boost::json::value& output,
                               std::uint64_t ms) {
      auto record = capture_record(account, interface_name, ms, json::to_text(output).size(),
                                   output, status);
      sink(owner, account.snapshot, std::move(record));
    };
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto admitted = deferred::spawn_detached_run(executor, served.owner, std::move(detached));
  if (admitted) {
    telemetry::record_api_counter(*account.counter, "config_run", "count", account.labels);
  }
  HttpResponse reply = admission_reply(admitted, http_server::product_headers());
  span.set_attribute("http.response.status_code",
                     telemetry::AttributeValue(std::int64_t{reply.status}));
  co_return reply;
}

// An inline run: its reply, counted by its time and captured. A run whose client left is
// cancelled, and neither counted nor captured: it has no reply.
boost::asio::awaitable<HttpResponse> run_inline(const ManagedApiContext& context,
                                                http_server::RunRequest run,
                                                const Served& served, RunAccount account,
                                                telemetry::Span& span,
                                                http_server::CallerWatch* caller) {
  if (!context.runner) co_return http_server::not_available_response("the interface runner");
  auto op = http_server::unless_caller_leaves(caller, context.runner(std::move(run)));
  std::optional<http_server::InterfaceReply> replied = co_await std::move(op);
  if (!replied) co_return http_server::caller_left_response();
  http_server::InterfaceReply& reply = *replied;
  HttpResponse response = http_server::build_run_response(reply, http_server::product_headers(),
                                                          http_server::RunBody::CompactJson);
  span.set_attribute("http.response.status_code",
                     telemetry::AttributeValue(std::int64_t{response.status}));
  const std::uint64_t ms = elapsed_ms(account.started);
  telemetry::record_api_counter(*account.counter, "config_run", "ms", account.labels, ms);
  telemetry::record_api_counter(*account.counter, "config_run", telemetry::latency_bin(ms),
                                  account.labels);
  if (context.capture) {
    auto record = capture_record(account, served.interface_name, ms, response.body.size(),
                                 reply.data, response.status);
    context.capture(served.owner, std::move(account.snapshot), std::move(record));
  }
  co_return response;
}

}  // namespace

std::shared_ptr<mcp::ManagedMcpSource> managed_mcp_source() {
  static const auto source = std::make_shared<Source>();
  return source;
}

HttpResponse managed_docs_page() {
  return HttpResponse{200,
                      {{"content-type", "text/html; charset=utf-8"}},
                      std::string(http_server::docs_page_html())};
}

boost::asio::awaitable<std::expected<HttpResponse, postgres::LookupFailure>> managed_docs_document(
    const ManagedApiContext& context, std::string organization, std::string environment) {
  const std::string server_url = context.public_url + "/" + organization + "/" + environment;
  auto op = load_environment_configs(organization, environment);
  auto loaded = co_await std::move(op);
  // A control plane that did not answer is no answer about the environment: an empty document
  // would tell the caller it serves nothing.
  if (!loaded && loaded.error().unanswered()) co_return std::unexpected(std::move(loaded.error()));
  boost::json::object document;
  if (!loaded) {
    document["openapi"] = "3.0.3";
    document["info"] = boost::json::object{{"title", "API Documentation"},
                                           {"description", ""},
                                           {"version", "1.0.0"}};
    document["servers"] = boost::json::array{boost::json::object{{"url", server_url}}};
    document["paths"] = boost::json::object{};
  } else {
    // Every deployed configuration, so that the page describes the interface a route answers.
    document = http_server::build_openapi_document(
        *loaded, server_url, organization, "",
        [](const config::IntegrationConfig& config) { return config.docs.value_or(true); });
  }
  co_return HttpResponse{200, {{"content-type", "application/json"}}, json::to_text(document)};
}

boost::asio::awaitable<HttpResponse> handle_managed_request(const ManagedApiContext& context,
                                                            http_server::HttpRequest request) {
  const std::string path(http_server::uri_path(request.target));
  if (auto asset = docs_asset_reply(path)) co_return std::move(*asset);
  auto read = read_input(context, request, path);
  if (!read) co_return std::move(read.error());
  telemetry::SpanGuard span(start_request_span(request, path));

  const PathPieces pieces = split_path(path);
  if (auto refused = path_refusal(pieces, request)) co_return std::move(*refused);
  if (is_mcp_route(pieces.route)) {
    auto op = serve_mcp(context, request, read->input, pieces);
    co_return co_await std::move(op);
  }

  const auto started = std::chrono::system_clock::now();
  auto lookup = find_managed_config(*pieces.organization, *pieces.environment, pieces.route,
                                    request.method);
  auto found = co_await std::move(lookup);
  if (!found) {
    auto op = unserved_route(context, request, pieces, found.error(), started);
    co_return co_await std::move(op);
  }
  auto served = served_interface(std::move(*found));
  if (!served) {
    co_return HttpResponse{404, http_server::product_headers(),
                           R"({"error":"Unable to find config"})"};
  }
  const config::Interface& interface = *served->interface;
  if (read->raw_body && config::wants_raw_body(interface)) {
    read->input.raw_body = std::move(read->raw_body);
    read->input.raw_bytes = std::move(read->raw_bytes);
  }

  RunAccount account{run_labels(context, *served, *pieces.environment),
                     context.counter ? context.counter
                                     : std::make_shared<telemetry::ApiCounter>(),
                     std::nullopt, started};
  const bool early = interface.respond == config::Respond::Early;
  if (!early) {
    telemetry::record_api_counter(*account.counter, "config_run", "count", account.labels);
  }
  span.get().set_attribute("http.route", interface.route
                                             ? std::string_view(*interface.route)
                                             : std::string_view(served->interface_name));
  account.snapshot = capture_snapshot(interface, read->input, request);
  http_server::RunRequest run =
      run_request(*served, std::move(read->input), *pieces.environment, span.get(), account);
  if (early) {
    auto op = run_detached(context, std::move(run), *served, std::move(account), span.get());
    co_return co_await std::move(op);
  }
  auto op = run_inline(context, std::move(run), *served, std::move(account), span.get(),
                       request.caller);
  co_return co_await std::move(op);
}

}  // namespace corvane::managed_api
