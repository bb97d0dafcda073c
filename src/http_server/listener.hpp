#pragma once
// The TCP listener and HTTP/1.1 connections (keep-alive) of the server's listeners. Each request is
// read whole and handed to a RequestHandler; the wire library stays inside listener.cpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_server/http_types.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::http_server {

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// Why a listener could not be bound: the step ("create a TCP socket", "bind", "listen"), whether
// the address was in use, and the system's text.
struct BindError {
  std::string action;
  bool address_in_use = false;
  std::string text;
};

// "cannot start: {address} is already in use. ..." or "cannot start: could not {action} on
// {address}: {text}".
std::string bind_error_message(std::string_view address, const BindError& error);

// Logs bind_error_message at ERROR and ends the process with status 1.
[[noreturn]] void exit_on_bind_error(std::string_view address, const BindError& error);

// The request-body limit from CORVANE__MAX_BODY_SIZE_BYTES: an optional "+" and digits; anything
// else (unset, empty, blanks, a sign "-") means no limit.
std::uint64_t max_body_size_bytes();

class Listener {
 public:
  // A literal "a.b.c.d:port" or "[v6]:port" is bound as it is; other "host:port" texts are
  // resolved and each address tried in turn (the last failure is reported). Backlog 1024.
  static std::expected<std::unique_ptr<Listener>, BindError> bind(boost::asio::io_context& io,
                                                                  std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const;

  // Accepts connections and serves their requests with `handler`. A request declaring a body
  // longer than `max_body` is answered 413 "length limit exceeded" without calling the handler;
  // a body that grows past it while being read reaches the handler with `body_error` set.
  void start(RequestHandler handler,
             std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max());

  // Stops accepting; connections already open finish their current request.
  void stop();

 private:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::http_server
