#pragma once
// One plain request on the shared libcurl engine, for the process's own traffic between nodes
// (not an action's): no credentials, no redirects followed, a total time-out, and the answer's
// body read up to a bound.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client/http_failure.hpp"

namespace corvane::http_client {

struct PlainRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // From the start of connecting to the end of the body.
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  // How long an idle pooled connection to the host may be reused; zero: libcurl's default.
  std::chrono::seconds max_idle_connection{0};
};

struct PlainResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Why `body` is not the whole body: it passed the limit ("response body exceeds N bytes") or
  // the exchange failed while it was read.
  std::optional<HttpFailure> body_error;
};

// Sends the request and reads the answer: a failure when no response head came, else the
// response with at most `body_limit` bytes of its body (0: the body is not read).
boost::asio::awaitable<std::expected<PlainResponse, HttpFailure>> send_plain_request(
    PlainRequest request, std::size_t body_limit);

}  // namespace corvane::http_client
