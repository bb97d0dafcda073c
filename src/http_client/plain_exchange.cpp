#include "http_client/plain_exchange.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "http_client/client_select.hpp"
#include "http_client/curl_engine.hpp"

namespace corvane::http_client {

boost::asio::awaitable<std::expected<PlainResponse, HttpFailure>> send_plain_request(
    PlainRequest request, std::size_t body_limit) {
  detail::TransferSpec spec;
  spec.method = std::move(request.method);
  spec.url = std::move(request.url);
  spec.headers = std::move(request.headers);
  spec.body = std::move(request.body);
  spec.timeout = request.timeout;
  spec.client = default_http_client();
  spec.follow_redirects = false;
  spec.max_idle_connection = request.max_idle_connection;
  auto executor = co_await boost::asio::this_coro::executor;
  auto transfer = detail::Transfer::start(executor, std::move(spec));
  if (!transfer) co_return std::unexpected(transfer.error());
  auto head_op = transfer->head();
  auto head = co_await std::move(head_op);
  if (!head) co_return std::unexpected(head.error());
  PlainResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  if (body_limit == 0) co_return response;
  for (;;) {
    auto chunk_op = transfer->next_chunk();
    auto chunk = co_await std::move(chunk_op);
    if (!chunk) {
      response.body_error = chunk.error();
      break;
    }
    if (!*chunk) break;
    if (response.body.size() + (*chunk)->size() > body_limit) {
      response.body_error = other_failure(fmt::format("response body exceeds {} bytes", body_limit));
      break;
    }
    response.body += **chunk;
  }
  co_return response;
}

}  // namespace corvane::http_client
