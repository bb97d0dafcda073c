#pragma once
// One plain HTTP exchange for the engine's own calls to other services (container and cluster
// APIs, peers): a request with fixed headers, its whole answer read up to a size bound. It runs on
// the same libcurl engine as the HTTP action, so no thread waits on it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/reach.hpp"
#include "http_client/http_failure.hpp"

namespace corvane::http_client {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  // How long connecting may take; none: the default client's.
  std::optional<std::chrono::nanoseconds> connect_timeout;
  // PEM certificates trusted instead of the platform's roots; empty: the platform's roots.
  std::string only_roots_pem;
  // A Unix domain socket to connect to instead of the URL's host.
  std::optional<std::string> unix_socket;
  bool follow_redirects = false;
  // Bytes of the answer's body kept; a longer body fails the exchange (FailureClass::BodyTooLarge).
  std::size_t max_body = 16 * 1024 * 1024;
  // False: the exchange ends with the answer's head and the body is not read.
  bool read_body = true;
  // How long an idle pooled connection to the host may be reused; zero: the node's idle time-out.
  std::chrono::seconds max_idle_connection{0};
  // Whose connection it is (core/egress.hpp): a run's goes past the egress policy; the node's
  // own calls (its peers, its control plane, its cloud credentials) say so.
  core::Reach reach = core::Reach::Run;
};

struct FetchResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

boost::asio::awaitable<std::expected<FetchResponse, HttpFailure>> fetch(FetchRequest request);

}  // namespace corvane::http_client
