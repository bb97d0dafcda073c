/*
 * Sends one request through detail::Transfer and gathers the answer in memory, whatever its
 * status. The head is awaited before the body, which is then read piece by piece until an empty
 * piece marks the end. The transfer lives in the coroutine's frame, so returning early on a
 * failure drops it and aborts the exchange.
 */
#include "http_client/exchange.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client/client_select.hpp"
#include "http_client/curl_engine.hpp"

namespace corvane::http_client {

namespace asio = boost::asio;

std::optional<std::string_view> ExchangeResponse::header(std::string_view name) const {
  // The first match in received order wins. The returned view points into `headers`, so it must
  // not outlive this response or a change to that list.
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
      // char.
      same = std::tolower(static_cast<unsigned char>(n[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return std::string_view(v);
  }
  return std::nullopt;
}

asio::awaitable<std::expected<ExchangeResponse, HttpFailure>> exchange(ExchangeRequest request) {
  OutgoingRequest spec;
  spec.method = std::move(request.method);
  spec.url = std::move(request.url);
  spec.headers = std::move(request.headers);
  spec.body = std::move(request.body);
  spec.timeout = request.timeout;
  spec.follow_redirects = request.follow_redirects;
  auto settings = std::make_shared<HttpClientSettings>();
  settings->connect_timeout = request.connect_timeout;
  spec.client = std::move(settings);
  auto executor = co_await asio::this_coro::executor;
  auto transfer = detail::Transfer::start(executor, std::move(spec));
  if (!transfer) co_return std::unexpected(transfer.error());
  auto head_op = transfer->head();
  auto head = co_await std::move(head_op);
  if (!head) co_return std::unexpected(head.error());
  ExchangeResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  for (;;) {
    auto chunk_op = transfer->next_chunk();
    auto chunk = co_await std::move(chunk_op);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    // Tested before appending, so `body` never grows past the cap. With a cap of 10 and 8 bytes
    // held, a piece of 2 passes and one of 3 fails.
    if (response.body.size() + (*chunk)->size() > request.body_cap) {
      co_return std::unexpected(
          other_failure("response body exceeds " + std::to_string(request.body_cap) + " bytes"));
    }
    response.body += **chunk;
  }
  co_return response;
}

}  // namespace corvane::http_client
