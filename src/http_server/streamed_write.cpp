/*
 * Sends a response whose body is produced while it goes out. The header is written first, and a
 * failed write, a HEAD request or a status without a body ends the work there. Otherwise the
 * producer and a read loop on the same socket are raced on one strand. The order in which they
 * finished then decides whether a failure is logged and whether the end of the body is marked.
 */
#include "http_server/streamed_write.hpp"

#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "core/join_all.hpp"
#include "core/log.hpp"
#include "http_server/streamed_body.hpp"

namespace corvane::http_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view target = "corvane_http_server";

// Completes once the client has closed the connection (or it failed); whatever the client sends
// meanwhile is read and dropped.
asio::awaitable<void> wait_for_close(tcp::socket& socket) {
  char scratch[512];
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
    // The client's close, a broken connection and a read cancelled by the race all arrive here as
    // an error code, so each ends the loop without an exception.
    if (ec) co_return;
  }
}

// Runs the producer of a streamed body, chunked on HTTP/1.1 and raw (ended by the close) on
// HTTP/1.0, against a watch on the connection: the first to finish cancels the other.
asio::awaitable<void> send_stream(tcp::socket& socket, std::shared_ptr<const StreamedBody> stream,
                                  bool chunked) {
  auto executor = co_await asio::this_coro::executor;
  bool gone = false;
  // The writer holds the socket and `gone` by reference, so no copy of it may be used once this
  // coroutine has ended.
  BodyWriter write = [&socket, &gone, chunked](std::string_view piece) -> asio::awaitable<bool> {
    if (gone) co_return false;
    // A chunk of size zero ends a chunked body, so an empty piece must not be sent as one.
    if (piece.empty()) co_return true;
    boost::system::error_code ec;
    if (chunked) {
      co_await asio::async_write(socket, http::make_chunk(asio::buffer(piece)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket, asio::buffer(piece),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    gone = static_cast<bool>(ec);
    co_return !gone;
  };
  std::vector<asio::awaitable<void>> sides;
  // The order of these two is relied on below: index 0 is the producer, 1 the watch.
  sides.push_back(stream->produce(write));
  sides.push_back(wait_for_close(socket));
  auto race = core::join_all(executor, std::move(sides), core::JoinPolicy::first);
  auto raced = co_await std::move(race);
  const auto& order = raced.order;
  const auto& produce_failure = raced.failures[0];
  // If the watch ended first, the producer's failure may just be its cancellation, so it is not
  // logged.
  if (order[0] == 0 && produce_failure) {
    try {
      std::rethrow_exception(produce_failure);
    } catch (const std::exception& e) {
      CORVANE_ERROR(target, "streamed response failed", {"error", e.what()});
    }
  }
  if (order[0] == 0 && !gone && chunked) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, http::make_chunk_last(),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<void> write_streamed(tcp::socket& socket, HttpResponse response, bool head_request,
                                     unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (auto& header : response.headers) head.insert(header.name, header.value);
  // Set after the response's own headers are copied, so that it has the last word on Connection.
  head.keep_alive(false);
  const bool bodiless = !status_has_body(response.status);
  // The version is 11 for HTTP/1.1 and 10 for HTTP/1.0.
  const bool chunked = version >= 11 && !bodiless;
  if (chunked) head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  boost::system::error_code ec;
  co_await http::async_write_header(socket, serializer,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec || head_request || bodiless) co_return;
  // The producer and the watch share the socket: one strand keeps their operations apart.
  auto strand = asio::make_strand(socket.get_executor());
  auto op = asio::co_spawn(strand, send_stream(socket, std::move(response.stream), chunked),
                           asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace corvane::http_server
