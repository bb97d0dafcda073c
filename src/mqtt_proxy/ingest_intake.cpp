#include "mqtt_proxy/ingest_intake.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;

namespace {

using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Wakers = std::vector<std::shared_ptr<Waker>>;

void wake_all(Wakers& wakers) {
  for (auto& w : wakers) w->try_send(boost::system::error_code{});
  wakers.clear();
}

}  // namespace

struct IngestIntake::State {
  mutable std::mutex mutex;
  std::deque<IngestItem> items;
  std::size_t capacity = 1;
  bool closed = false;
  Wakers senders;    // waiting for room
  Wakers receivers;  // waiting for an item
};

namespace {

// Waits on a waker filed in `list` under the lock; a cancelled wait leaves no waker behind.
asio::awaitable<void> wait_on(std::shared_ptr<IngestIntake::State> state,
                              std::shared_ptr<Waker> waker, Wakers IngestIntake::State::*list) {
  struct Leave {
    IngestIntake::State* state;
    Waker* waker;
    Wakers IngestIntake::State::*list;
    ~Leave() {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->*list, [this](const auto& w) { return w.get() == waker; });
    }
  } leave{state.get(), waker.get(), list};
  auto wait = waker->async_receive(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace

IngestIntake::IngestIntake(std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->capacity = std::max<std::size_t>(capacity, 1);
}

IngestIntake::~IngestIntake() { close(); }

asio::awaitable<bool> IngestIntake::send(IngestItem item) {
  auto state = state_;
  for (;;) {
    auto executor = co_await asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(executor, 1);
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return false;
      if (state->items.size() < state->capacity) {
        state->items.push_back(std::move(item));
        wake_all(state->receivers);
        co_return true;
      }
      state->senders.push_back(waker);
    }
    co_await wait_on(state, waker, &State::senders);
  }
}

asio::awaitable<std::optional<IngestItem>> IngestIntake::receive() {
  auto state = state_;
  for (;;) {
    auto executor = co_await asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(executor, 1);
    {
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        IngestItem item = std::move(state->items.front());
        state->items.pop_front();
        wake_all(state->senders);
        co_return item;
      }
      if (state->closed) co_return std::nullopt;
      state->receivers.push_back(waker);
    }
    co_await wait_on(state, waker, &State::receivers);
  }
}

std::optional<IngestItem> IngestIntake::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->items.empty()) return std::nullopt;
  IngestItem item = std::move(state_->items.front());
  state_->items.pop_front();
  wake_all(state_->senders);
  return item;
}

void IngestIntake::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->items.clear();
  wake_all(state_->senders);
  wake_all(state_->receivers);
}

bool IngestIntake::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t IngestIntake::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size();
}

std::size_t IngestIntake::capacity() const { return state_->capacity; }

bool IngestIntake::is_full() const {
  std::lock_guard lock(state_->mutex);
  return state_->items.size() >= state_->capacity;
}

}  // namespace corvane::mqtt_proxy
