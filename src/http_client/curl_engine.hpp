#pragma once
// One HTTP exchange over libcurl's multi interface, driven by the Asio runtime: curl's sockets
// are waited on with stream descriptors and its timer with a steady timer, all on one strand,
// so no thread blocks on a request. Plain-text requests started on a lane take the plain road
// instead (plain_exchange.hpp), behind the same interface. Internal to this folder; curl stays in
// the .cpp file.
//
// Kept-alive connections are their owner's (the request's `owner`): an organization's requests
// run on engines of its own, whose connection and name caches no other owner's request reads,
// fills or empties, and keep at most kOwnerIdleConnections idle on a lane; the node's own
// requests (a self-hosted node's, the engine's calls to other services) share the lane's engines.
// Every connection of either road counts in the node's bound (outbound_connections.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_client/http_failure.hpp"
#include "http_client/request_build.hpp"

namespace corvane::http_client::detail {

using TransferSpec = OutgoingRequest;

// Idle kept-alive connections an organization keeps on one lane, on each road.
inline constexpr std::size_t kOwnerIdleConnections = 32;

struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The statuses a redirect is followed for, given a Location.
constexpr bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct TransferState;
class PlainExchange;

// Owns one running exchange; dropping it aborts the exchange.
class Transfer {
 public:
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  ~Transfer();

  // How the reader is woken: Eager for the head and every piece as they arrive; Whole (the
  // default) once the answer is complete or 64 KiB of its body wait, except for event streams,
  // which are read as they come.
  enum class Delivery { Whole, Eager };

  // Starts the exchange on the runtime of `executor`: over the plain road when it carries the
  // request, else on the libcurl engine.
  static std::expected<Transfer, HttpFailure> start(boost::asio::any_io_executor executor,
                                                    TransferSpec spec,
                                                    Delivery delivery = Delivery::Whole);
  // Starts the exchange on the libcurl engine, whatever the request.
  static std::expected<Transfer, HttpFailure> start_on_engine(
      boost::asio::any_io_executor executor, TransferSpec spec, Delivery delivery);

  // The status and headers of the final response.
  boost::asio::awaitable<std::expected<ResponseHead, HttpFailure>> head();
  // The next piece of the body; nothing at its end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>> next_chunk();
  // Makes the step the reader waits on, or the next one, end with operation_aborted (thrown).
  // Called on the reader's thread.
  void interrupt();

 private:
  explicit Transfer(std::shared_ptr<TransferState> state);
  explicit Transfer(std::unique_ptr<PlainExchange> plain);
  // The final head and the next piece of a body the libcurl engine delivers.
  boost::asio::awaitable<std::expected<ResponseHead, HttpFailure>> engine_head();
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpFailure>>
  next_engine_chunk();
  std::shared_ptr<TransferState> state_;
  std::unique_ptr<PlainExchange> plain_;
};

}  // namespace corvane::http_client::detail
