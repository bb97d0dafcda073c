/*
 * Takes a request from its method and path to a finished response. ApiRouter::handle answers
 * preflights, reduces the path to a pattern, and sends interface paths to
 * handle_interface_request; fixed routes go through answer_at_once and, if that leaves them open,
 * through dispatch. Metrics and cross-origin headers are added on the way out. The pattern and the
 * method label are views of static text, which lets them outlive the request as it is moved into a
 * handler. A new fixed route has to be known to route_pattern, methods_of and dispatch alike.
 */
#include "http_server/router.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/hmac.hpp"
#include "core/unicode_text.hpp"
#include "http_server/caller_watch.hpp"
#include "http_server/responses.hpp"
#include "http_server/text_decoding.hpp"

namespace corvane::http_server {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The methods a fixed route takes; GET also takes HEAD.
std::vector<std::string_view> methods_of(std::string_view pattern) {
  // Expects a fixed pattern exactly as route_pattern returns it. Whatever is not listed is POST
  // only, so the interface patterns must not be asked about here; `handle` keeps them away.
  if (pattern == "/livez" || pattern == "/readyz" || pattern == "/mqtt" ||
      pattern == "/ws/{org_uuid}/{environment}/{interface}") {
    return {"GET"};
  }
  if (pattern == "/mcp" || pattern == "/mcp/{server}") return {"GET", "POST"};
  return {"POST"};
}

HttpResponse method_not_allowed(const std::vector<std::string_view>& methods) {
  // GET and POST together give `GET,HEAD,POST`, matching the HEAD requests that answer_at_once
  // lets through for GET.
  std::string allow;
  for (auto m : methods) {
    if (!allow.empty()) allow += ",";
    allow += m;
    if (m == "GET") allow += ",HEAD";
  }
  return {405, {{"content-type", "text/plain; charset=utf-8"}, {"allow", allow}},
          "method not allowed"};
}

// A request's method as its metrics label: a method of RFC 9110 or PATCH as it is, any other
// token "_OTHER", so that the series clients can make are a fixed set whatever they send.
std::string_view method_label(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (const auto known : kKnown) {
    // Returns the static entry, not the argument: `handle` still uses the label after the request
    // that owns the method text has been moved away. The match is case-sensitive, so `get` becomes
    // `_OTHER`.
    if (method == known) return known;
  }
  return "_OTHER";
}

HttpResponse plain_refusal(unsigned status, std::string text) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

std::vector<std::string_view> path_segments(std::string_view path) {
  // The pieces are views into `path`, which must outlive them. There is always at least one: `/`
  // gives a single empty segment, and `/a//b/` gives `a`, an empty one, `b` and an empty one.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool all_segments_nonempty(const std::vector<std::string_view>& parts) {
  for (auto p : parts) {
    if (p.empty()) return false;
  }
  return true;
}

// Returns literals, never a slice of `path`, so the result stays valid once the request is gone
// and the metrics see a fixed set of endpoints. Matching is done on the text before
// percent-decoding.
std::string_view route_pattern(std::string_view path) {
  if (path == "/") return "/";
  static constexpr std::string_view fixed[] = {
      "/livez", "/readyz", "/mqtt", "/mcp", "/internal/ws/publish", "/internal/ws/channels",
      "/internal/ws/presence", "/internal/mqtt/publish"};
  for (auto f : fixed) {
    if (path == f) return f;
  }
  // The segments as path_segments gives them, counted in place: every request comes here.
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  std::size_t count = 0;
  std::string_view first;
  std::string_view second;
  bool nonempty = true;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    nonempty = nonempty && !segment.empty();
    if (count == 0) first = segment;
    if (count == 1) second = segment;
    ++count;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // An empty segment rules out every parameter route: `/mcp/` has two segments, the second empty,
  // and falls to the catch-all, while `/mcp/tools` matches. `/ws/o/e/i` has four and matches;
  // `/ws/o/e` does not.
  if (nonempty) {
    if (count == 2 && first == "mcp") return "/mcp/{server}";
    if (count == 4 && first == "ws") return "/ws/{org_uuid}/{environment}/{interface}";
    if (count == 4 && first == "_cx" && second == "resume") {
      return "/_cx/resume/{org_uuid}/{token}";
    }
  }
  return "/{*catchall}";
}

std::optional<HttpResponse> check_mesh_token(const HeaderList& headers) {
  const char* token = std::getenv("CORVANE__WS_MESH_TOKEN");
  // An empty variable counts as unset, so an empty token can never be matched. The variable is
  // read on each call.
  if (token == nullptr || *token == '\0') {
    return HttpResponse{404, {{"content-type", "text/plain; charset=utf-8"}}, "mesh disabled"};
  }
  auto given = find_header(headers, "x-cx-mesh-token");
  // Compared in constant time: the answer's timing tells nothing of the token.
  if (!given || !is_visible_ascii(*given) || !crypto::secrets_equal(*given, token)) {
    return HttpResponse{401, {{"content-type", "text/plain; charset=utf-8"}}, "invalid mesh token"};
  }
  return std::nullopt;
}

ApiRouter::ApiRouter(RouterOptions options) : options_(std::move(options)) {}

// Returns true once `answer` is filled. On false, `answer` is untouched and the method is known to
// be allowed, which is why dispatch does not check it again.
bool ApiRouter::answer_at_once(const HttpRequest& request, std::string_view pattern,
                               HttpResponse& answer) const {
  auto methods = methods_of(pattern);
  bool allowed = false;
  for (auto m : methods) {
    if (request.method == m || (m == "GET" && request.method == "HEAD")) allowed = true;
  }
  if (!allowed) {
    answer = method_not_allowed(methods);
  } else if (pattern == "/livez") {
    answer = handle_livez();
  } else if (pattern == "/readyz") {
    answer = handle_readyz(options_.readiness);
  } else {
    return false;
  }
  return true;
}

boost::asio::awaitable<HttpResponse> ApiRouter::dispatch(HttpRequest request,
                                                         std::string_view pattern) const {
  if (pattern.starts_with("/internal/")) {
    // The token is checked before the handler's presence, so a caller without it gets the 401 or
    // 404 whether or not the mesh is built in.
    if (auto refusal = check_mesh_token(request.headers)) co_return std::move(*refusal);
    if (!options_.mesh) {
      co_return not_available_response("the cluster mesh endpoint " + std::string(pattern));
    }
    auto op = options_.mesh(std::string(pattern), std::move(request.body));
    co_return co_await std::move(op);
  }
  if (pattern == "/mqtt" || pattern.starts_with("/ws/")) {
    if (!options_.websocket) {
      co_return not_available_response("the WebSocket endpoint " + std::string(pattern));
    }
    auto op = options_.websocket(std::move(request), options_.interfaces.api_counter);
    co_return co_await std::move(op);
  }
  if (pattern.starts_with("/mcp")) {
    if (!options_.mcp) co_return not_available_response("the MCP endpoint " + std::string(pattern));
    auto op = dispatch_mcp(std::move(request), pattern);
    co_return co_await std::move(op);
  }
  // Reached by elimination: the resume route is the one fixed pattern left. A new pattern without
  // a branch above would land here, where the indexes below need four segments.
  if (!options_.resume) co_return not_available_response("the resume callback");
  // The token is the route's credential: it appears in no log line or metric label (the metrics
  // layer labels requests by pattern).
  auto parts = path_segments(uri_path(request.target));
  // For `/_cx/resume/o/t` the segments are `_cx`, `resume`, `o` and `t`, hence 2 and 3. Splitting
  // comes before decoding, so a `%2F` inside a token does not cut it in two. The segments view
  // `request.target`, so only the body is moved.
  auto op = options_.resume(percent_decode_bytes(parts[2], false),
                            percent_decode_bytes(parts[3], false), std::move(request.body));
  JsonReply reply = co_await std::move(op);
  co_return HttpResponse{reply.status, product_headers(), std::move(reply.body)};
}

boost::asio::awaitable<HttpResponse> ApiRouter::dispatch_mcp(HttpRequest request,
                                                             std::string_view pattern) const {
  McpCall call;
  if (pattern == "/mcp/{server}") {
    // Five is the length of `/mcp/`: `/mcp/tools` leaves `tools`. UTF-8 is checked after decoding,
    // since `%FF` is plain ASCII until then.
    std::string server = percent_decode_bytes(uri_path(request.target).substr(5), false);
    if (!text::is_valid_utf8(server)) {
      co_return plain_refusal(400, "Invalid URL: the server segment is not valid UTF-8");
    }
    call.server = std::move(server);
  }
  // The body is checked and passed on for POST alone; with GET or HEAD `call.body` keeps its
  // default.
  if (request.method == "POST") {
    if (!text::is_valid_utf8(request.body)) {
      co_return plain_refusal(400, "Invalid request body: the body is not valid UTF-8");
    }
    call.body = std::move(request.body);
  }
  call.method = std::move(request.method);
  // Must come before the headers are moved into the call on the next line, because the client's
  // address is worked out from them.
  call.client = client_ip(request.headers, request.peer, options_.interfaces.trusted_proxies);
  call.headers = std::move(request.headers);
  call.counter = options_.interfaces.api_counter;
  // A message's runs (a tool's call, the authorizers of a listing) end when its client leaves.
  auto op = unless_caller_leaves(request.caller, options_.mcp(std::move(call)));
  auto answered = co_await std::move(op);
  // An empty result means the caller left before the answer was ready.
  if (!answered) co_return caller_left_response();
  co_return std::move(*answered);
}

boost::asio::awaitable<HttpResponse> ApiRouter::handle(HttpRequest request) const {
  // The cross-origin layer answers every preflight itself.
  if (request.method == "OPTIONS") {
    // Returned before the pattern and metrics are set up, so OPTIONS requests are not counted and
    // never reach an interface.
    co_return HttpResponse{200,
                           {{"access-control-allow-origin", "*"},
                            {"access-control-allow-methods", "*"},
                            {"vary", std::string(kVary)}},
                           {}};
  }
  std::string_view pattern = route_pattern(uri_path(request.target));
  const auto& metrics = options_.metrics;
  static constexpr std::string_view kPendingNames[] = {"method", "endpoint"};
  static constexpr std::string_view kRequestNames[] = {"method", "endpoint", "status"};
  // The request's start is when the listener had its head (a request made elsewhere reads the
  // clock here).
  const auto started = request.started();
  const std::string_view method = method_label(request.method);
  const std::string_view pending_values[] = {method, pattern};
  const LabelSet pending{kPendingNames, pending_values};
  std::optional<MetricsRegistry::HeldGauge> pending_gauge;
  // Counts the request as pending from here. The count is taken back in the catch block on an
  // exception, or after the metrics are recorded on a normal answer; a new early return in between
  // would have to do the same.
  if (metrics) pending_gauge.emplace(metrics->hold_gauge(kRequestsPending, pending, 1));
  HttpResponse response;
  try {
    // An interface's path goes to its handler straight away, the fixed routes through dispatch
    // unless they are answered at once.
    const bool interface = pattern == "/" || pattern == "/{*catchall}";
    if (interface || !answer_at_once(request, pattern, response)) {
      // Only the chosen branch runs, so the request is moved once. From here on it must not be
      // read; the code below uses `started`, `method` and `pattern`, taken earlier.
      auto op = interface ? handle_interface_request(options_.interfaces, std::move(request))
                          : dispatch(std::move(request), pattern);
      response = co_await std::move(op);
    }
  } catch (...) {
    // A request that ends in an exception leaves the pending gauge but adds nothing to the total
    // or the duration, as it has no status to be labelled with.
    if (pending_gauge) pending_gauge->add(-1);
    throw;
  }
  if (metrics) {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, response.status).ptr;
    // std::to_chars writes no terminating NUL, so the length comes from its end pointer: 404 gives
    // three characters. The values follow the order of `kRequestNames`.
    const std::string_view values[] = {method, pattern,
                                       std::string_view(digits, static_cast<std::size_t>(end - digits))};
    const LabelSet labels{kRequestNames, values};
    metrics->increment_counter(kRequestsTotal, labels);
    metrics->record_histogram(kRequestsDuration, labels, elapsed.count());
    pending_gauge->add(-1);
  }
  // Replaces an allow-origin header the run may have set, whereas `vary` is appended, so a run's
  // own `vary` stays beside this one.
  set_header(response.headers, "access-control-allow-origin", "*");
  response.headers.push_back({"vary", std::string(kVary)});
  co_return response;
}

}  // namespace corvane::http_server
