#include "websocket/outbound.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/join_all.hpp"

namespace corvane::websocket {

namespace asio = boost::asio;

OutboundQueue::OutboundQueue(asio::any_io_executor executor, std::size_t capacity)
    : channel_(std::move(executor), capacity) {}

bool OutboundQueue::try_put(std::string frame) {
  if (frame.empty()) return false;  // the empty text is the end marker
  return channel_.try_send(boost::system::error_code{}, std::move(frame));
}

asio::awaitable<OutboundQueue::PutOutcome> OutboundQueue::put(std::string frame,
                                                               realtime::CloseSignal& close) {
  if (close.fired()) co_return PutOutcome::CloseSignalled;
  if (channel_.try_send(boost::system::error_code{}, frame)) co_return PutOutcome::Put;
  if (!channel_.is_open()) co_return PutOutcome::WriterGone;
  auto executor = co_await asio::this_coro::executor;
  bool sent = false;
  std::vector<asio::awaitable<void>> sides;
  sides.push_back([](Channel& channel, std::string frame, bool& sent) -> asio::awaitable<void> {
    auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(frame),
                                            asio::as_tuple(asio::use_awaitable));
    sent = !ec;
  }(channel_, std::move(frame), sent));
  sides.push_back(close.wait());
  auto race = core::join_all(executor, std::move(sides), core::JoinPolicy::first);
  auto raced = co_await std::move(race);
  if (sent) co_return PutOutcome::Put;
  if (raced.order.front() == 1) co_return PutOutcome::CloseSignalled;
  co_return PutOutcome::WriterGone;
}

asio::awaitable<std::optional<std::string>> OutboundQueue::take() {
  if (finishing_.load() && !channel_.ready()) co_return std::nullopt;
  // A queued frame is taken at once, without a trip through the scheduler.
  std::optional<std::string> queued;
  bool failed = false;
  channel_.try_receive([&](boost::system::error_code ec, std::string frame) {
    if (ec) {
      failed = true;
    } else {
      queued = std::move(frame);
    }
  });
  if (failed) co_return std::nullopt;
  if (queued) {
    if (queued->empty()) co_return std::nullopt;
    co_return queued;
  }
  auto [ec, frame] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || frame.empty()) co_return std::nullopt;
  co_return std::move(frame);
}

void OutboundQueue::finish() {
  finishing_.store(true);
  // Wakes a writer waiting on an empty queue; a full queue ends with its last frame.
  channel_.try_send(boost::system::error_code{}, std::string());
}

void OutboundQueue::close() { channel_.close(); }

}  // namespace corvane::websocket
