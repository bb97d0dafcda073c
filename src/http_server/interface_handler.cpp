#include "http_server/interface_handler.hpp"

#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"
#include "core/wall_clock.hpp"
#include "http_server/body_reader.hpp"
#include "http_server/caller_watch.hpp"
#include "http_server/docs_store.hpp"
#include "http_server/responses.hpp"
#include "http_server/text_decoding.hpp"
#include "telemetry/span_guard.hpp"
#include "telemetry/trace.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view target = "corvane_http_server";

// What the handler reads of the request first: the path, the route key (the path without its
// first "/") and the content type where it is visible ASCII (else empty).
struct Intake {
  std::string_view path;
  std::string_view route_key;
  std::string_view content_type;
};

Intake read_intake(const HttpRequest& request) {
  Intake intake;
  intake.path = uri_path(request.target);
  intake.route_key = intake.path.starts_with('/') ? intake.path.substr(1) : intake.path;
  if (auto ct = find_header(request.headers, "content-type"); ct && is_visible_ascii(*ct)) {
    intake.content_type = *ct;
  }
  return intake;
}

// The run's road, asked once for the request: a JSON body handed over unparsed and a known answer
// given here are this handler's; every other road is the runner's. A request no interface answers
// has none. The road is logged where the run takes it, each road that declines it on the way.
plan::RoadChoice choose_request_road(const InterfaceHandlerContext& context,
                                     const RouteMatch* match, std::string_view content_type) {
  if (!match) return {};
  plan::RoadAsk ask;
  ask.body_text = content_type.size() >= 16 && content_type.starts_with("application/json");
  ask.known_answer = match->interface->respond != config::Respond::Early;
  if (ask.known_answer) ask = plan::watch_now(ask);
  return plan::choose_road(*match->config, *match->interface, context.roads, ask);
}

// The roads after the borrowed one, for a body the reader did not hand over after all.
plan::RoadChoice body_declined(const RouteMatch& match, const plan::RoadChoice& road) {
  return plan::decline_road(target, match.interface_name, road,
                            "the body is empty or not valid UTF-8: it is not handed over unparsed");
}

// The roads after the known answer, for a run it was not given to.
plan::RoadChoice known_declined(const InterfaceHandlerContext& context, const RouteMatch& match,
                                const plan::RoadChoice& road) {
  return plan::decline_road(target, match.interface_name, road,
                            context.known_answer
                                ? "the plan's answer does not hold for this request"
                                : "this server gives no known answers");
}

HttpResponse known_response(std::pair<std::uint16_t, std::string> known) {
  InterfaceReply reply;
  reply.http_code = known.first;
  reply.raw_body = std::move(known.second);
  return build_run_response(std::move(reply), product_headers());
}

// The known answer that depends on nothing of the request, given at once, borrowing the
// configuration (no span is made for it: the road is closed where a tracer is installed).
std::optional<HttpResponse> known_at_once(const InterfaceHandlerContext& context,
                                          const RouteMatch& match) {
  if (!context.known_answer_at_once) return std::nullopt;
  auto known = context.known_answer_at_once(*match.config, *match.interface);
  if (!known) return std::nullopt;
  return known_response(std::move(*known));
}

// The request's span: a child of the caller's trace when the headers carry one, named by the
// route key; it ends when the answer is made.
telemetry::Span start_request_span(const HttpRequest& request, std::string_view path,
                                   std::string_view route_key) {
  telemetry::StartOptions span_options;
  span_options.kind = telemetry::SpanKind::Server;
  auto span = telemetry::start_span_from_headers(
      route_key, [&](std::string_view name) { return find_header(request.headers, name); },
      std::move(span_options));
  if (span.recording()) {
    span.set_attribute("http.method", std::string_view(request.method));
    span.set_attribute("url.path", path);
    const std::string& host = host_name();
    span.set_attribute("server.address",
                       host.empty() ? std::string_view("unknown") : std::string_view(host));
  }
  return span;
}

// A request no interface answers: the API documentation's page at its path, else 404.
HttpResponse unmatched_answer(const InterfaceHandlerContext& context, const HttpRequest& request,
                              std::string_view route_key) {
  const auto& docs = context.docs ? *context.docs : *DocsStore::process_wide();
  if (auto answer = docs_answer(docs, route_key)) return std::move(*answer);
  return route_not_found_response(request.method, request.target);
}

// The run's input: the query's parameters, the headers, the client's address and the body (the
// text handed over unparsed, and the raw text where the interface reads it).
InputData run_input(const InterfaceHandlerContext& context, const HttpRequest& request,
                    std::string_view path, ParsedRequestBody& parsed, bool keep_raw) {
  InputData input;
  input.params = request_params(uri_query(request.target));
  input.headers = request_header_object(request.headers);
  input.method = request.method;
  input.path = std::string(path);
  input.ip = client_ip(request.headers, request.peer, context.trusted_proxies);
  input.body = std::move(parsed.value);
  if (parsed.borrowed) {
    input.raw_body = parsed.raw_body;
    input.body_borrowed = true;
  }
  if (!parsed.borrowed && parsed.raw_body && keep_raw) {
    input.raw_body = std::move(parsed.raw_body);
    input.raw_bytes = std::move(parsed.raw_bytes);
  }
  return input;
}

void set_status_attribute(telemetry::Span& span, std::uint16_t status) {
  span.set_attribute("http.response.status_code", telemetry::AttributeValue(std::int64_t{status}));
}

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
  const auto [path, route_key, content_type] = read_intake(request);

  // Route resolution, from the table the connection keeps while the configurations stay as they
  // were: the match is borrowed from it for the request.
  RouteSlot own_state;
  RouteSlot& state =
      request.connection_state != nullptr ? *request.connection_state : own_state;
  const RouteMatch* match =
      context.routes ? context.routes->held_table(state).find(route_key, request.method) : nullptr;
  plan::RoadChoice road = choose_request_road(context, match, content_type);

  // Body, read before the 404 decision so that a broken body is a 400 on any path.
  // The raw text is kept only for an interface that reads it.
  const bool keep_raw = match && config::wants_raw_body(*match->interface);
  std::expected<ParsedRequestBody, BodyError> parsed = read_request_body(
      request.body, content_type, road.road == plan::Road::Borrowed, keep_raw);
  if (!parsed) {
    CORVANE_WARN(target, "failed to parse request body", {"error", parsed.error().message});
    co_return bad_request_response("failed to parse request body");
  }
  // A body the reader did not hand over after all (none, or not valid UTF-8) leaves the run to
  // the roads after the borrowed one.
  if (road.road == plan::Road::Borrowed && !parsed->borrowed) road = body_declined(*match, road);
  if (road.road == plan::Road::KnownAnswer) {
    if (auto known = known_at_once(context, *match)) {
      plan::log_road(target, match->interface_name, road);
      co_return std::move(*known);
    }
  }

  telemetry::SpanGuard span(start_request_span(request, path, route_key));
  if (!match) co_return unmatched_answer(context, request, route_key);
  const bool recording = span.get().recording();
  if (recording) {
    span.get().set_attribute("http.route", match->interface->route
                                               ? std::string_view(*match->interface->route)
                                               : std::string_view(match->interface_name));
  }
  const auto started = core::wall_time_at(request.started());

  if (road.road == plan::Road::KnownAnswer && context.known_answer) {
    const boost::json::value* body = parsed->value ? &*parsed->value : nullptr;
    const std::string client =
        client_ip(request.headers, request.peer, context.trusted_proxies).client;
    auto answering = context.known_answer(*match->config, *match->interface,
                                          match->interface_name, body, started,
                                          span.get().context(), client);
    if (auto known = co_await std::move(answering)) {
      plan::log_road(target, match->interface_name, road);
      if (recording) set_status_attribute(span.get(), known->first);
      co_return known_response(std::move(*known));
    }
  }
  // A known answer not given leaves the run to the roads after it.
  if (road.road == plan::Road::KnownAnswer) road = known_declined(context, *match, road);
  plan::log_road(target, match->interface_name, road);

  InputData input = run_input(context, request, path, *parsed, keep_raw);
  // Every member given, the start too: it is not read from the clock again.
  RunRequest run{{match->config, match->interface_name, std::string(), std::move(input)},
                 std::string(),
                 span.get().context(),
                 context.api_counter,
                 started};
  run.road = road;
  if (match->interface->respond == config::Respond::Early) {
    if (!context.start_detached) co_return not_available_response("detached runs");
    auto op = context.start_detached(std::move(run));
    auto admitted = co_await std::move(op);
    co_return early_answer_response(admitted, product_headers());
  }
  if (!context.runner) co_return not_available_response("the interface runner");
  auto op = unless_caller_leaves(request.caller, context.runner(std::move(run)));
  std::optional<InterfaceReply> reply = co_await std::move(op);
  if (!reply) co_return caller_left_response();
  set_status_attribute(span.get(), reply->http_code.value_or(200));
  co_return build_run_response(std::move(*reply), product_headers());
}

}  // namespace corvane::http_server
