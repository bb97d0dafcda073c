#pragma once
// The outbound queue of one realtime connection: a bounded first-in-first-out queue of text
// frames with one receiver, the connection's writer. Frames are put without waiting (lost when
// the queue is full or the writer has ended) or with a wait for room (interface replies).

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "realtime/connections.hpp"

namespace corvane::websocket {

class OutboundQueue final : public realtime::OutboundFrames {
 public:
  OutboundQueue(boost::asio::any_io_executor executor, std::size_t capacity);

  bool try_put(std::string frame) override;

  enum class PutOutcome { Put, WriterGone, CloseSignalled };
  // Waits for room, watching the close signal.
  boost::asio::awaitable<PutOutcome> put(std::string frame, realtime::CloseSignal& close);

  // The writer's side: the next frame; nothing once the queue is finished and empty, or closed.
  boost::asio::awaitable<std::optional<std::string>> take();
  // No frames will be put after those queued: the writer ends once it has written them.
  void finish();
  // The writer has ended: every put fails from now on.
  void close();

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  Channel channel_;
  std::atomic<bool> finishing_{false};
};

}  // namespace corvane::websocket
