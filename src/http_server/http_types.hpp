#pragma once
// The server's own view of one HTTP exchange: plain records that the handlers work on, so that no
// handler needs the wire library. The listener fills a request from the connection and writes the
// response back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http_server {

struct HttpHeader {
  std::string name;  // as received (requests) or as sent (responses)
  std::string value;
};
using HeaderList = std::vector<HttpHeader>;

// The IP address of the connection's peer in standard text form (IPv6 compressed, an IPv4-mapped
// address as ::ffff:a.b.c.d) and its port.
struct SocketPeer {
  std::string ip;
  std::uint16_t port = 0;
};

// A route table as built for one generation of the configurations (route_table.hpp), and the
// slot in which a connection keeps the one it last answered from.
struct BuiltRoutes;
using RouteSlot = std::shared_ptr<const BuiltRoutes>;

// The listener's watch on a request's client while a run answers it (caller_watch.hpp).
class CallerWatch;

struct HttpRequest {
  std::string method;  // as received: "GET", "PATCH", or any other token
  std::string target;  // the request URI as received
  HeaderList headers;  // in the order received
  std::string body;
  SocketPeer peer;
  // The client the listener counts the connection under while it answers this request
  // (decide_client): the peer, or behind a proxy the listener trusts the client the request
  // names. Nothing for requests made elsewhere, whose client is their peer (client()).
  std::optional<std::string> counted_client;
  const std::string& client() const { return counted_client ? *counted_client : peer.ip; }
  // When the listener had the request's head: the one reading of the clock for the request,
  // which the layers after it use as its start. Unset (the epoch) for requests made elsewhere.
  std::chrono::steady_clock::time_point received{};
  // The request's start: when the listener had its head, else now.
  std::chrono::steady_clock::time_point started() const {
    return received != std::chrono::steady_clock::time_point{} ? received
                                                               : std::chrono::steady_clock::now();
  }
  // What a handler keeps for the connection's next requests (the route table it answered
  // from): a connection's requests are answered one after the other, so what the slot holds
  // stays while each of them runs. None for requests made elsewhere.
  RouteSlot* connection_state = nullptr;
  // What tells the run answering the request that its client has left (run_while_caller_stays).
  // None for requests made elsewhere.
  CallerWatch* caller = nullptr;
};

// A body sent piece by piece after the headers (http_server/streamed_body.hpp).
struct StreamedBody;
// A route that takes the connection over (http_server/upgrade.hpp).
struct ConnectionUpgrade;

struct HttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // When set, the answer is streamed: the headers go out at once, then whatever the stream
  // writes, and `body` is not used. The connection ends with the stream.
  std::shared_ptr<const StreamedBody> stream;
  // When set, the connection is handed to the taker once the handler returns (a WebSocket
  // upgrade); status, headers and body are not sent by the listener.
  std::shared_ptr<const ConnectionUpgrade> upgrade;
};

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);
// Removes every header named `name` (ASCII case-insensitive), then appends name: value.
void set_header(HeaderList& headers, std::string_view name, std::string value);

// Request headers that carry a caller's credentials (authorization, proxy-authorization, cookie,
// corvane-jwt, x-cx-mesh-token, x-api-key; any letter case): what outlives the request's run
// never holds their values (a capture masks them, a stored run leaves them out).
bool is_credential_header(std::string_view name);
// Only visible ASCII (0x20 to 0x7E) and tabs: the header values that can be read as text.
bool is_visible_ascii(std::string_view text);
// The text without the spaces and tabs at either end (HTTP's optional whitespace).
std::string_view trim_ows(std::string_view text);

// Whether an answer of `status` has a body: 1xx, 204 and 304 answers end with their head.
bool status_has_body(unsigned status);

// The path of a request URI ("/" when it carries none) and its query (empty when none).
std::string_view uri_path(std::string_view target);
std::string_view uri_query(std::string_view target);

}  // namespace corvane::http_server
