#pragma once
// One plain HTTP exchange for the engine's own clients (object stores, token and metadata
// services): the request goes out as given, redirects are not followed unless asked, and the
// whole answer comes back with its body bounded.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client/http_failure.hpp"

namespace corvane::http_client {

struct ExchangeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{std::chrono::minutes(5)};
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(10)};
  // Bytes of the answer's body read at most; a longer body fails the exchange.
  std::size_t body_cap = 4 * 1024 * 1024;
  bool follow_redirects = false;
};

struct ExchangeResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header of that name (any letter case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The answer, whatever its status; a failure only when no complete answer came back. A body
// past its cap fails with "response body exceeds {cap} bytes".
boost::asio::awaitable<std::expected<ExchangeResponse, HttpFailure>> exchange(
    ExchangeRequest request);

}  // namespace corvane::http_client
