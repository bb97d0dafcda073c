#pragma once
// Plain-text HTTP/1.1 exchanges (an `http://` URL, no proxy, no Unix socket, no Digest, no form)
// read and written by the calling task itself on its lane: no hand-off to another strand, no
// socket registration per request, and kept-alive connections pooled per lane. The exchange keeps
// the behaviour of the libcurl engine: the same request on the wire, redirects followed by the
// same rules, the same failure classes, total and connect time-outs, cancellation by the caller.
// A redirect to where this road does not go continues on the libcurl engine. Internal to this
// folder; Asio's sockets and Beast's parser stay in the .cpp file.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http_client/curl_engine.hpp"

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace corvane::http_client::detail {

struct PlainState;

class PlainExchange {
 public:
  // The exchange of `spec` over the plain road when it carries the request from the context of
  // `executor` (`spec` is then taken); null, with `spec` untouched, when it does not.
  static std::unique_ptr<PlainExchange> start(const boost::asio::any_io_executor& executor,
                                              TransferSpec& spec, Transfer::Delivery delivery);
  explicit PlainExchange(std::unique_ptr<PlainState> state);
  PlainExchange(const PlainExchange&) = delete;
  PlainExchange& operator=(const PlainExchange&) = delete;
  ~PlainExchange();

  boost::asio::awaitable<std::expected<ResponseHead, HttpFailure>> head();
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>> next_chunk();
  // Ends the pending step, or the next one, with operation_aborted (Transfer::interrupt).
  void interrupt();

 private:
  std::unique_ptr<PlainState> state_;
};

// Idle pooled connections of the calling lane, in all and of one owner, for tests of the pooling
// rules.
std::size_t plain_idle_connections(boost::asio::execution_context& context);
std::size_t plain_idle_connections(boost::asio::execution_context& context, const Owner& owner);

}  // namespace corvane::http_client::detail
