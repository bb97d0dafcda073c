#include "http_server/interface_handler.hpp"

#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"
#include "core/wall_clock.hpp"
#include "http_server/body_reader.hpp"
#include "http_server/docs_store.hpp"
#include "http_server/responses.hpp"
#include "http_server/text_decoding.hpp"
#include "telemetry/span_guard.hpp"
#include "telemetry/trace.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view target = "corvane_http_server";

}  // namespace

boost::json::object request_params(std::string_view query) {
  boost::json::object params;
  // A repeated name keeps the place of its first occurrence and the value of its last.
  for (auto& [name, value] : parse_form_pairs(query)) params[name] = value;
  return params;
}

boost::json::object request_header_object(const HeaderList& headers) {
  boost::json::object out;
  for (const auto& h : headers) {
    out[text::ascii_lower(h.name)] = is_visible_ascii(h.value) ? h.value : std::string();
  }
  return out;
}

std::optional<RouteMatch> resolve_route(
    std::vector<std::shared_ptr<const config::IntegrationConfig>> configs,
    std::string_view route_key, std::string_view method) {
  const RouteTable table(std::move(configs));
  if (const RouteMatch* match = table.find(route_key, method)) return *match;
  return std::nullopt;
}

boost::asio::awaitable<HttpResponse> handle_interface_request(const InterfaceHandlerContext& context,
                                                              HttpRequest request) {
  // Intake.
  const std::string_view path = uri_path(request.target);
  const std::string_view route_key = path.starts_with('/') ? path.substr(1) : path;
  std::string_view content_type;
  if (auto ct = find_header(request.headers, "content-type"); ct && is_visible_ascii(*ct)) {
    content_type = *ct;
  }

  // Route resolution, from the table the connection keeps while the configurations stay as they
  // were: the match is borrowed from it for the request.
  RouteSlot own_state;
  RouteSlot& state =
      request.connection_state != nullptr ? *request.connection_state : own_state;
  const RouteMatch* match =
      context.routes ? context.routes->held_table(state).find(route_key, request.method) : nullptr;

  // The run's road as far as this handler takes it: a JSON body handed over unparsed, or a known
  // answer given here; every other road is the runner's.
  plan::RoadAsk ask;
  ask.body_text = content_type.size() >= 16 && content_type.starts_with("application/json");
  ask.known_answer = match && match->interface->respond != config::Respond::Early;
  const auto road_of = [&] {
    return match ? plan::choose_road(*match->config, *match->interface, context.roads, ask).road
                 : plan::Road::General;
  };
  plan::Road road = road_of();
  const bool borrow = road == plan::Road::Borrowed;

  // Body, read before the 404 decision so that a broken body is a 400 on any path.
  // The raw text is kept only for an interface that reads it.
  const bool keep_raw = match && config::wants_raw_body(*match->interface);
  std::expected<ParsedRequestBody, BodyError> parsed =
      read_request_body(request.body, content_type, borrow, keep_raw);
  if (!parsed) {
    CORVANE_WARN(target, "failed to parse request body", {"error", parsed.error().message});
    co_return bad_request_response("failed to parse request body");
  }

  // A body the reader did not hand over after all (none, or not valid UTF-8) leaves the run to
  // the roads after the borrowed one.
  if (borrow && !parsed->borrowed) {
    ask.body_text = false;
    road = road_of();
  }
  // A run whose answer the interface's plan knows is answered here, borrowing the configuration:
  // one that depends on nothing of the request at once (no span is made for it: such answers
  // are only given where no tracer is installed).
  const bool answerable = road == plan::Road::KnownAnswer;
  if (answerable && context.known_answer_at_once) {
    if (auto known = context.known_answer_at_once(*match->config, *match->interface)) {
      InterfaceReply reply;
      reply.http_code = known->first;
      reply.raw_body = std::move(known->second);
      co_return build_run_response(std::move(reply), product_headers());
    }
  }

  // The request's span: a child of the caller's trace when the headers carry one, named by the
  // route key; it ends when the answer is made.
  telemetry::StartOptions span_options;
  span_options.kind = telemetry::SpanKind::Server;
  telemetry::SpanGuard span(telemetry::start_span_from_headers(
      route_key,
      [&](std::string_view name) { return find_header(request.headers, name); },
      std::move(span_options)));
  const bool recording = span.get().recording();
  if (recording) {
    span.get().set_attribute("http.method", std::string_view(request.method));
    span.get().set_attribute("url.path", path);
    const std::string& host = host_name();
    span.get().set_attribute("server.address",
                             host.empty() ? std::string_view("unknown") : std::string_view(host));
  }

  if (!match) {
    const auto& docs = context.docs ? *context.docs : *DocsStore::process_wide();
    if (auto answer = docs_answer(docs, route_key)) co_return std::move(*answer);
    co_return route_not_found_response(request.method, request.target);
  }
  if (recording) {
    span.get().set_attribute("http.route", match->interface->route
                                               ? std::string_view(*match->interface->route)
                                               : std::string_view(match->interface_name));
  }
  const auto started = core::wall_time_at(request.started());

  if (answerable && context.known_answer) {
    const boost::json::value* body = parsed->value ? &*parsed->value : nullptr;
    const telemetry::SpanContext& trace = span.get().context();
    auto answering = context.known_answer(*match->config, *match->interface,
                                          match->interface_name, body, started, trace);
    if (auto known = co_await std::move(answering)) {
      InterfaceReply reply;
      reply.http_code = known->first;
      reply.raw_body = std::move(known->second);
      if (recording) {
        span.get().set_attribute("http.response.status_code",
                                 telemetry::AttributeValue(std::int64_t{known->first}));
      }
      co_return build_run_response(std::move(reply), product_headers());
    }
  }

  InputData input;
  input.params = request_params(uri_query(request.target));
  input.headers = request_header_object(request.headers);
  input.method = request.method;
  input.path = std::string(path);
  input.ip = client_ip(request.headers, request.peer, context.trusted_proxies);
  input.body = std::move(parsed->value);
  if (parsed->borrowed) {
    input.raw_body = parsed->raw_body;
    input.body_borrowed = true;
  }
  if (!parsed->borrowed && parsed->raw_body && config::wants_raw_body(*match->interface)) {
    input.raw_body = std::move(parsed->raw_body);
  }

  // Every member given, the start too: it is not read from the clock again.
  RunRequest run{{match->config, match->interface_name, std::string(), std::move(input)},
                 std::string(),
                 span.get().context(),
                 context.api_counter,
                 started};
  if (match->interface->respond == config::Respond::Early) {
    if (!context.start_detached) co_return not_available_response("detached runs");
    auto op = context.start_detached(std::move(run));
    auto admitted = co_await std::move(op);
    co_return early_answer_response(admitted, product_headers());
  }
  if (!context.runner) co_return not_available_response("the interface runner");
  auto op = context.runner(std::move(run));
  InterfaceReply reply = co_await std::move(op);
  span.get().set_attribute("http.response.status_code",
                           telemetry::AttributeValue(std::int64_t{reply.http_code.value_or(200)}));
  co_return build_run_response(std::move(reply), product_headers());
}

}  // namespace corvane::http_server
