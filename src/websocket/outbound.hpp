#pragma once
// The outbound queue of one realtime connection: a bounded first-in-first-out queue with one
// receiver, the connection's writer. It holds the connection's own text frames and, as the sink
// of the connection's broker link, the live messages the router hands over on the publisher's
// thread (framed by the writer, once per message for all its receivers). Frames are put without
// waiting (lost when the queue is full or the writer has ended) or with a wait for room
// (interface replies). The writer takes everything queued at once; its storage grows with what
// is queued and is given back when the connection goes quiet.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "realtime/connections.hpp"
#include "realtime/router.hpp"

namespace corvane::realtime {
struct Waiter;
}

namespace corvane::websocket {

// One queued item: a frame of the connection's own, or a live message still to be framed.
struct OutboundItem {
  std::shared_ptr<const std::string> text;
  realtime::SharedMessage message;
};

class OutboundQueue final : public realtime::OutboundFrames,
                            public realtime::LinkSink,
                            public std::enable_shared_from_this<OutboundQueue> {
 public:
  explicit OutboundQueue(std::size_t capacity);
  ~OutboundQueue() override;

  bool try_put(std::string frame) override;
  bool offer(realtime::Delivery delivery, realtime::WakeBatch& wake) override;

  enum class PutOutcome { Put, WriterGone, CloseSignalled };
  // Waits for room, watching the close signal.
  boost::asio::awaitable<PutOutcome> put(std::string frame, realtime::CloseSignal& close);

  // The writer's side: moves everything queued into `into` (empty on entry), waiting while
  // nothing is; false once the queue is finished and empty, or closed.
  boost::asio::awaitable<bool> take(std::vector<OutboundItem>& into);
  // The same without waiting: `into` may stay empty.
  bool take_now(std::vector<OutboundItem>& into);
  // Runs `ready` on `executor` once there is something to take (or the queue is finished or
  // closed): at once when there is, else when it comes. One at a time.
  void when_ready(boost::asio::any_io_executor executor, std::function<void()> ready);
  // While held, live messages wait beside the queue and enter it at the release, after the frames
  // put meanwhile: the replies to a session message come before what arrived while it was handled.
  void hold();
  void release();

  // How many items have entered the queue so far (those held beside it count once released).
  std::uint64_t entered();

  // No frames will be put after those queued: the writer ends once it has written them.
  void finish();
  // The writer has ended: every put fails from now on.
  void close();

  // A wait of the writer (for items) or of a waiting put (for room).
  struct Wait;

 private:
  bool push(OutboundItem item, std::optional<realtime::Waiter>& woken);
  boost::asio::awaitable<void> wait_for(Wait& wait);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<OutboundItem> items_;
  std::vector<OutboundItem> held_;
  std::uint64_t entered_ = 0;
  bool holding_ = false;
  bool finishing_ = false;
  bool closed_ = false;
  std::unique_ptr<Wait> ready_;
  std::unique_ptr<Wait> room_;
};

}  // namespace corvane::websocket
