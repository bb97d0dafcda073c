/*
 * Sends one request through detail::Transfer and returns its status, headers and, when asked for,
 * its bounded body. Client settings are the default ones unless the request overrides the roots or
 * the connect time-out. The head is awaited first, then the body is read until an empty piece ends
 * it.
 */
#include "http_client/fetch.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http_client/client_select.hpp"
#include "http_client/curl_engine.hpp"

namespace corvane::http_client {

boost::asio::awaitable<std::expected<FetchResponse, HttpFailure>> fetch(FetchRequest request) {
  OutgoingRequest spec;
  spec.method = std::move(request.method);
  spec.url = std::move(request.url);
  spec.headers = std::move(request.headers);
  spec.body = std::move(request.body);
  spec.timeout = request.timeout;
  spec.unix_socket = std::move(request.unix_socket);
  spec.follow_redirects = request.follow_redirects;
  spec.max_idle_connection = request.max_idle_connection;
  spec.reach = request.reach;
  if (request.read_body) spec.max_body_bytes = request.max_body;
  if (request.only_roots_pem.empty() && !request.connect_timeout) {
    spec.client = default_http_client();
  } else {
    // Overrides go into a copy, so they hold for this request alone and the default settings
    // object stays as it was.
    auto settings = std::make_shared<HttpClientSettings>(*default_http_client());
    if (!request.only_roots_pem.empty()) settings->trust_pem = std::move(request.only_roots_pem);
    if (request.connect_timeout) settings->connect_timeout = *request.connect_timeout;
    spec.client = std::move(settings);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // A caller that wants the head alone has it as soon as it arrives.
  auto started = detail::Transfer::start(
      executor, std::move(spec),
      request.read_body ? detail::Transfer::Delivery::Whole : detail::Transfer::Delivery::Eager);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The coroutine now owns the exchange: each return below destroys `transfer`, which aborts
  // whatever is still running.
  detail::Transfer transfer = std::move(*started);
  auto head_op = transfer.head();
  auto head = co_await std::move(head_op);
  if (!head) co_return std::unexpected(std::move(head.error()));
  FetchResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  // `read_body` does not change in the loop, so false skips it and returns an empty body, while
  // true leaves only by the break or a failure.
  while (request.read_body) {
    auto chunk_op = transfer.next_chunk();
    auto chunk = co_await std::move(chunk_op);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    // A body of exactly `max_body` bytes passes; with a bound of zero the first non-empty piece
    // fails.
    if (response.body.size() + (*chunk)->size() > request.max_body) {
      co_return std::unexpected(body_too_large(request.max_body));
    }
    response.body += **chunk;
  }
  co_return response;
}

}  // namespace corvane::http_client
