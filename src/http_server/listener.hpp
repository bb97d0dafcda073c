#pragma once
// The TCP listener and HTTP/1.1 connections (keep-alive) of the server's listeners. Each request is
// read whole, within the ConnectionLimits, and handed to a RequestHandler; the wire library stays
// inside listener.cpp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_server/connection_limits.hpp"
#include "http_server/http_types.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::http_server {

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// Told, with the system's text, that accepting ended on an error no retry can mend: the listening
// socket closed under the listener, or no longer listening.
using StopHandler = std::function<void(std::string error)>;

class TrustedProxies;
// The proxies the node trusts, whose clients each count apart under the connection cap and the
// bodies in flight by the client a request's X-Forwarded-For (else X-Real-IP) names
// (decide_client), not under the proxy; asked once per connection. None, or an empty set: every
// client is its peer.
using TrustedPeers = std::function<std::shared_ptr<const TrustedProxies>()>;

// Why a listener could not be bound: the step ("create a TCP socket", "bind", "listen"), whether
// the address was in use, and the system's text; where a server binds more than one listener,
// the address that could not be bound and the setting that names it.
struct BindError {
  std::string action;
  bool address_in_use = false;
  std::string text;
  std::string address;
  std::string setting = "--address/--port";
};

// "cannot start: {address} is already in use. ... a different {setting}." or "cannot start: could
// not {action} on {address}: {text}".
std::string bind_error_message(std::string_view address, const BindError& error);

// Logs bind_error_message at ERROR and ends the process with status 1.
[[noreturn]] void exit_on_bind_error(std::string_view address, const BindError& error);

class Listener {
 public:
  // A literal "a.b.c.d:port" or "[v6]:port" is bound as it is; other "host:port" texts are
  // resolved and each address tried in turn (the last failure is reported). Backlog 1024, and
  // SO_REUSEADDR so that a restart binds while connections of the last run linger in TIME_WAIT.
  static std::expected<std::unique_ptr<Listener>, BindError> bind(boost::asio::io_context& io,
                                                                  std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const;

  // Accepts connections and serves their requests with `handler`. A body longer than
  // `limits.max_body` (declared or chunked) is answered 413 "length limit exceeded" and a header
  // block over `limits.max_header` 431; a request the parser cannot read, or whose framing is
  // in doubt (a Transfer-Encoding that does not end in chunked, names it twice, comes with a
  // Content-Length or in HTTP/1.0), or whose Host is missing, repeated or no authority, 400;
  // codings before chunked 501; a body that finds no room to grow in its client address's share
  // of `limits.max_body_bytes_in_flight` or in the bound itself 503. All of them are answered
  // without calling the handler and close the connection; an answer with a header too long for
  // any head is sent as a logged 500. A connection that runs out of one of the time-outs is
  // closed without an answer. At `limits.max_connections` (0: connection_cap(0)) a new connection
  // takes the place of the one that has waited longest for a request with nothing of it arrived,
  // every listener of the process counted; when each open connection has a request under way, the
  // new one is closed at once. A failed accept is tried again after a pause; with `on_stopped`,
  // one that cannot pass (the socket is no listening socket any more) ends accepting instead and
  // is handed to it, while open connections finish.
  void start(RequestHandler handler, ConnectionLimits limits = {}, StopHandler on_stopped = {},
             TrustedPeers trusted_peers = {});

  // Stops accepting; connections already open finish their current request.
  void stop();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The shut-down of every started listener of the process: none accepts any more, connections
// waiting for a request close at once, and each request being answered is answered (with
// "connection: close") while the call waits for it, at most `bound`. True when none was left.
// Upgraded connections and streamed answers are not waited for.
bool drain_listeners(std::chrono::milliseconds bound);

}  // namespace corvane::http_server
