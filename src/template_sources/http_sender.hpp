#pragma once
// The outbound HTTP request that secret and hosted-variable fetches send. A small interface so
// that the full HTTP client can take its place; the one implementation here uses libcurl on the
// blocking pool.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace corvane::config {
struct HttpRequest;
}

namespace corvane::template_sources {

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  // The answer as an object {"status": <code>, "body": <the body read as JSON, else its text>},
  // or one message. A status outside 200-299 fails with "unexpected HTTP status <code>"; the
  // body is left out of messages because it may hold a secret.
  virtual boost::asio::awaitable<std::expected<boost::json::value, std::string>> send(
      const config::HttpRequest& request) const = 0;
};

// Sends the request's method (GET by default), URL, headers, body (a text as written, other
// JSON values as JSON text with content-type application/json), Basic or Bearer authentication,
// `timeout`, `connect_timeout` and `accept_invalid_certs`. Other settings are not applied.
std::shared_ptr<const HttpSender> make_curl_sender();

}  // namespace corvane::template_sources
