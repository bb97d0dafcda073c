/*
 * Serves MCP over HTTP by splitting calls into two paths. GET and HEAD lead to an idle event
 * stream, which takes a place in a bounded pool shared by the streams and gives it back when the
 * last holder of the stream goes. Other calls have their body checked and parsed, their credential
 * picked from the headers, and the request passed to the dispatcher, whose outcome becomes the
 * HTTP response. The handler built at the end ties both paths to one shared node and one pool.
 */
#include "mcp/http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client_network.hpp"
#include "core/env_settings.hpp"
#include "core/unicode_text.hpp"
#include "http_server/streamed_body.hpp"
#include "mcp/protocol.hpp"

namespace corvane::mcp {
namespace {

using http_server::HttpResponse;

// Holds one place among the open streams for as long as the stream (or its unsent answer) lives.
struct StreamPlace {
  // Doesn't take a place itself: try_open must already have succeeded for the same owner, since
  // the destructor gives one back unconditionally. Copying is disabled so that a place can't be
  // returned twice.
  StreamPlace(std::shared_ptr<EventStreams> s, Owner o)
      : streams(std::move(s)), owner(std::move(o)) {}
  ~StreamPlace() { streams->close(owner); }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;
  std::shared_ptr<EventStreams> streams;
  Owner owner;
};

// Silence, then a keep-alive comment, again and again until the client goes: the listener then
// cancels the wait (or the write reports it). The place is held for as long as the loop runs.
boost::asio::awaitable<void> keep_alive([[maybe_unused]] std::shared_ptr<StreamPlace> place,
                                        std::chrono::steady_clock::duration interval,
                                        http_server::BodyWriter write) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // The wait precedes the write, so a new stream stays silent for one full interval before its
    // first comment.
    timer.expires_after(interval);
    boost::system::error_code ec;
    // redirect_error delivers a cancelled wait as an error code instead of an exception, so the
    // loop ends with a plain return.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    auto sent = write(kKeepAliveComment);
    if (!co_await std::move(sent)) co_return;
  }
}

std::optional<std::string> usable_header(const http_server::HeaderList& headers,
                                         std::string_view name) {
  auto value = http_server::find_header(headers, name);
  if (!value || !http_server::is_visible_ascii(*value)) return std::nullopt;
  // Trimming here is just a blank test; the value goes back untrimmed, and extract_caller_token
  // does the trimming later.
  if (text::trim_ascii_whitespace(*value).empty()) return std::nullopt;
  return std::string(*value);
}

// The shared pointers and the call are held by value in this coroutine's frame. That matters
// because handle_mcp_post receives the node, headers and body by reference and may suspend while
// using them.
boost::asio::awaitable<HttpResponse> serve_call(std::shared_ptr<const McpNode> node,
                                                std::shared_ptr<EventStreams> streams,
                                                http_server::McpCall call) {
  if (call.method == "GET" || call.method == "HEAD") {
    co_return mcp_event_stream_response(call.headers, call.client.socket, streams);
  }
  auto op = handle_mcp_post(*node, std::move(call.counter), std::move(call.server), call.headers,
                            call.body, std::move(call.client));
  co_return co_await std::move(op);
}

}  // namespace

std::shared_ptr<EventStreams> EventStreams::process_wide() {
  // The environment is read once, on first use; later changes to the variable have no effect. A
  // limit of 1024 gives a share of 128, and a limit of 4 gives 4 / 8 = 0, raised to 1 so that a
  // client can still open a stream.
  static auto streams = [] {
    const std::size_t limit =
        env::env_usize("CORVANE__MCP_MAX_EVENT_STREAMS", kDefaultMaxEventStreams);
    return std::make_shared<EventStreams>(limit, std::chrono::seconds(15),
                                          std::max<std::size_t>(1, limit / 8));
  }();
  return streams;
}

// A blank or unprintable "authorization" doesn't block the fallback: the second header is then
// tried.
std::optional<std::string> caller_credential(const http_server::HeaderList& headers) {
  if (auto value = usable_header(headers, "authorization")) return value;
  return usable_header(headers, "corvane-jwt");
}

HttpResponse mcp_event_stream_response(const http_server::HeaderList& headers,
                                       std::string_view client,
                                       const std::shared_ptr<EventStreams>& streams) {
  auto accept = http_server::find_header(headers, "accept");
  if (!accept || !http_server::is_visible_ascii(*accept) ||
      accept->find("text/event-stream") == std::string_view::npos) {
    return {405, {}, {}};
  }
  // Streams need no credentials, so each client network is an owner of its own.
  Owner owner = Owner::anonymous(core::client_network(client));
  if (!streams->try_open(owner)) {
    return {
        503, {{"content-type", "text/plain; charset=utf-8"}}, "too many open MCP event streams"};
  }
  // Built only after try_open succeeded, so a refused client returns nothing to the pool. From
  // here the place is released by ownership alone: if the response is dropped before its stream
  // starts, destroying the body frees it.
  auto place = std::make_shared<StreamPlace>(streams, std::move(owner));
  auto interval = streams->interval();
  auto body = std::make_shared<http_server::StreamedBody>();
  // Captures copies, because the body is produced after this function has returned. The coroutine
  // it starts gets its own reference to the place.
  body->produce = [place, interval](http_server::BodyWriter write) {
    return keep_alive(place, interval, std::move(write));
  };
  HttpResponse response{
      200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, {}};
  response.stream = std::move(body);
  return response;
}

HttpResponse json_rpc_reply(const JsonRpcResponse& response) {
  return {200, {{"content-type", "application/json"}}, json_rpc_text(response)};
}

HttpResponse accepted_reply() { return {202, {}, {}}; }

// `node`, `headers` and the text behind `body` are borrowed, so the caller must keep them alive
// until this coroutine completes.
boost::asio::awaitable<HttpResponse> handle_mcp_post(
    const McpNode& node, std::shared_ptr<telemetry::ApiCounter> counter,
    std::optional<std::string> server, const http_server::HeaderList& headers,
    std::string_view body, std::optional<http_server::IpInfo> client) {
  // Runs ahead of the parse, whose failures are all answered with kParseError, so a batch keeps
  // its own code and message. No id has been read at this point, hence the null one.
  if (auto refused = batch_refusal(body)) {
    co_return json_rpc_reply(mcp_error_reply(nullptr, refused->code, refused->message));
  }
  auto request = parse_json_rpc_request(body);
  if (!request) co_return json_rpc_reply(mcp_error_reply(nullptr, kParseError, request.error()));
  McpCaller caller{caller_credential(headers), std::move(client)};
  auto op = dispatch_mcp_request(node, std::move(*request), std::move(counter), std::move(caller),
                                 std::move(server));
  auto reply = co_await std::move(op);
  // An empty result means the request carried no id, so there is nothing to send back in a body.
  if (!reply) co_return accepted_reply();
  co_return json_rpc_reply(*reply);
}

// Moving the node into one shared constant object lets concurrent calls use it without copying.
// Each call receives its own shared pointers, so a call in progress stays valid even if the
// handler is destroyed.
http_server::McpHandler make_mcp_handler(McpNode node, std::shared_ptr<EventStreams> streams) {
  auto shared = std::make_shared<const McpNode>(std::move(node));
  return [shared, streams](http_server::McpCall call) {
    return serve_call(shared, streams, std::move(call));
  };
}

}  // namespace corvane::mcp
