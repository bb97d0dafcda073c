#include "websocket/outbound.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/join_all.hpp"
#include "realtime/wake.hpp"

namespace corvane::websocket {

namespace asio = boost::asio;

struct OutboundQueue::Wait {
  std::optional<realtime::Waiter> waiter;
  std::uint64_t generation = 0;
};

namespace {

// Storage the writer keeps between turns: a few items' worth, the rest given back.
constexpr std::size_t kKeptItems = 8;

void resume_later(std::optional<realtime::Waiter>& waiter) {
  if (!waiter) return;
  auto executor = waiter->executor;
  asio::post(executor, [w = std::move(*waiter)]() mutable { w.resume({}); });
  waiter.reset();
}

}  // namespace

OutboundQueue::OutboundQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      ready_(std::make_unique<Wait>()),
      room_(std::make_unique<Wait>()) {}

OutboundQueue::~OutboundQueue() = default;

bool OutboundQueue::push(OutboundItem item, std::optional<realtime::Waiter>& woken) {
  std::lock_guard lock(mutex_);
  if (closed_ || finishing_ || items_.size() + held_.size() >= capacity_) return false;
  items_.push_back(std::move(item));
  ++entered_;
  woken.swap(ready_->waiter);
  return true;
}

bool OutboundQueue::try_put(std::string frame) {
  std::optional<realtime::Waiter> woken;
  if (!push({std::make_shared<const std::string>(std::move(frame)), nullptr}, woken)) return false;
  resume_later(woken);
  return true;
}

bool OutboundQueue::offer(realtime::Delivery delivery, realtime::WakeBatch& wake) {
  std::optional<realtime::Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    if (holding_) {
      if (closed_ || finishing_ || items_.size() + held_.size() >= capacity_) return false;
      held_.push_back({nullptr, std::move(delivery.message)});
      return true;
    }
  }
  if (!push({nullptr, std::move(delivery.message)}, woken)) return false;
  if (woken) wake.add(std::move(*woken));
  return true;
}

void OutboundQueue::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void OutboundQueue::release() {
  std::optional<realtime::Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    if (held_.empty()) return;
    for (auto& item : held_) items_.push_back(std::move(item));
    entered_ += held_.size();
    std::vector<OutboundItem>().swap(held_);
    woken.swap(ready_->waiter);
  }
  resume_later(woken);
}

asio::awaitable<void> OutboundQueue::wait_for(Wait& wait) {
  // Completes the wait with operation_aborted when the waiting coroutine is cancelled; a wait
  // that ended otherwise (a later generation) is left alone.
  struct Cancel {
    std::weak_ptr<OutboundQueue> queue;
    Wait* wait;
    std::uint64_t generation;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto held = queue.lock();
      if (!held) return;
      std::optional<realtime::Waiter> waiter;
      {
        std::lock_guard lock(held->mutex_);
        if (wait->waiter && wait->generation == generation) waiter.swap(wait->waiter);
      }
      if (!waiter) return;
      auto executor = waiter->executor;
      asio::post(executor, [w = std::move(*waiter)]() mutable {
        w.resume(asio::error::operation_aborted);
      });
    }
  };
  auto self = shared_from_this();
  auto ready = [this, &wait] {
    return &wait == ready_.get() ? !items_.empty() || finishing_ || closed_
                                 : items_.size() + held_.size() < capacity_ || closed_;
  };
  auto initiate = [&](auto handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    {
      std::lock_guard lock(mutex_);
      if (!ready()) {
        const auto generation = ++wait.generation;
        realtime::Waiter waiter{std::move(handler), executor};
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<Cancel>(self, &wait, generation);
        wait.waiter.emplace(std::move(waiter));
        return;
      }
    }
    asio::post(executor, [h = std::move(handler)]() mutable {
      std::move(h)(boost::system::error_code{});
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      initiate, asio::use_awaitable);
}

asio::awaitable<OutboundQueue::PutOutcome> OutboundQueue::put(std::string frame,
                                                               realtime::CloseSignal& close) {
  auto text = std::make_shared<const std::string>(std::move(frame));
  for (;;) {
    if (close.fired()) co_return PutOutcome::CloseSignalled;
    std::optional<realtime::Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return PutOutcome::WriterGone;
      if (items_.size() + held_.size() < capacity_) {
        items_.push_back({std::move(text), nullptr});
        ++entered_;
        woken.swap(ready_->waiter);
      }
    }
    if (!text) {
      resume_later(woken);
      co_return PutOutcome::Put;
    }
    // Full: wait for the writer to take what is queued, or for the close signal.
    auto executor = co_await asio::this_coro::executor;
    std::vector<asio::awaitable<void>> sides;
    sides.push_back(wait_for(*room_));
    sides.push_back(close.wait());
    auto race = core::join_all(executor, std::move(sides), core::JoinPolicy::first);
    co_await std::move(race);
  }
}

bool OutboundQueue::take_now(std::vector<OutboundItem>& into) {
  if (into.capacity() > kKeptItems) std::vector<OutboundItem>().swap(into);
  std::optional<realtime::Waiter> room;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (items_.empty()) return !finishing_;
    into.swap(items_);
    room.swap(room_->waiter);
  }
  resume_later(room);
  return true;
}

asio::awaitable<bool> OutboundQueue::take(std::vector<OutboundItem>& into) {
  for (;;) {
    if (!take_now(into)) co_return false;
    if (!into.empty()) co_return true;
    auto waiting = wait_for(*ready_);
    co_await std::move(waiting);
  }
}

void OutboundQueue::when_ready(asio::any_io_executor executor, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (items_.empty() && !finishing_ && !closed_) {
      ++ready_->generation;
      ready_->waiter.emplace(realtime::Waiter{
          [ready = std::move(ready)](boost::system::error_code) { ready(); }, executor});
      return;
    }
  }
  asio::post(executor, std::move(ready));
}

std::uint64_t OutboundQueue::entered() {
  std::lock_guard lock(mutex_);
  return entered_;
}

void OutboundQueue::finish() {
  std::optional<realtime::Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    woken.swap(ready_->waiter);
  }
  resume_later(woken);
}

void OutboundQueue::close() {
  std::optional<realtime::Waiter> ready;
  std::optional<realtime::Waiter> room;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<OutboundItem>().swap(items_);
    std::vector<OutboundItem>().swap(held_);
    ready.swap(ready_->waiter);
    room.swap(room_->waiter);
  }
  resume_later(ready);
  resume_later(room);
}

}  // namespace corvane::websocket
