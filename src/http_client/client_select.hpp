#pragma once
// The client an outbound request is sent through: its connect time-out, proxy, trust anchors,
// client identity and certificate checking. Most requests share the default client; requests that
// only change the connect time-out, the proxy or certificate checking share cached clients; a
// request with its own identity or trust anchors gets a client of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/types/http_request.hpp"

namespace corvane::http_client {

struct HttpClientSettings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(45);
  std::optional<std::string> proxy;  // full URL with its scheme
  bool verify_certificates = true;
  // PEM text of the trust anchors: the platform's roots followed by the extra certificates;
  // empty when the platform's roots alone are trusted.
  std::string trust_pem;
  // The client identity: certificates in file order and the last private key, as PEM text.
  std::string identity_cert_pem;
  std::string identity_key_pem;
};

using HttpClient = std::shared_ptr<const HttpClientSettings>;

struct HttpClientKey {
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::string> proxy;
  bool accept_invalid = false;
  bool operator==(const HttpClientKey&) const = default;
};

struct ClientSelection {
  HttpClient client;
  std::chrono::nanoseconds timeout;
};

// Settles the request's total time-out (its own `timeout` replaces `timeout`) and its client.
std::expected<ClientSelection, std::string> select_http_client(const config::HttpRequest& request,
                                                               std::chrono::nanoseconds timeout);

std::expected<HttpClient, std::string> build_http_client(
    const config::HttpRequest& request, std::optional<std::chrono::nanoseconds> connect_timeout);

HttpClient default_http_client();

// Number of cached clients, for tests of the sharing rules.
std::size_t cached_client_count();

}  // namespace corvane::http_client
