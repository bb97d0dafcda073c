/*
 * Implements a bounded queue with one list of items per owner and a rota of owner names, all in a
 * State guarded by one mutex. send files an item and wakes the receivers; receive takes the next
 * owner's item together with a Running, whose Slot gives the owner's place back when it goes. A
 * coroutine that cannot proceed files a one-shot waker under the lock, waits outside it and then
 * checks everything again, since a wake promises nothing.
 */
#include "mqtt_proxy/ingest_intake.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "realtime/text_keys.hpp"

namespace corvane::mqtt_proxy {

namespace asio = boost::asio;

namespace {

using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Wakers = std::vector<std::shared_ptr<Waker>>;

// Runs under the State's mutex. The channel has room for one signal, so a wake that comes before
// its coroutine has begun to wait is kept for it.
void wake_all(Wakers& wakers) {
  for (auto& w : wakers) w->try_send(boost::system::error_code{});
  wakers.clear();
}

}  // namespace

// An owner with queued items stands in turns exactly once, and queued is the sum of all the items
// lists; send, take and close keep both true.
struct IngestIntake::State {
  struct Queue {
    std::deque<IngestItem> items;
    std::size_t running = 0;
  };

  mutable std::mutex mutex;
  realtime::TextMap<Queue> by_owner;
  // Owners with items queued, in the order of their turns.
  std::deque<std::string> turns;
  std::size_t queued = 0;
  std::size_t capacity = 1;
  std::size_t share = 1;
  std::size_t running_per_owner = 0;  // 0: no bound
  bool closed = false;
  Wakers senders;    // waiting for room
  Wakers receivers;  // waiting for an item

  // Forgets an owner with nothing queued and nothing at work.
  void forget_if_idle(realtime::TextMap<Queue>::iterator it) {
    if (it->second.items.empty() && it->second.running == 0) by_owner.erase(it);
  }

  // The next owner's oldest item, taking turns among those not at their bound of items at work.
  std::optional<std::pair<IngestItem, std::string>> take(bool count_running) {
    // An owner at its bound goes to the back, so the scan ends after one look at each. With turns
    // A, B, a bound of 2 and two of A's items running, B is served and A is then first in line.
    for (std::size_t looked = 0; looked < turns.size(); ++looked) {
      std::string owner = std::move(turns.front());
      turns.pop_front();
      auto it = by_owner.find(owner);
      if (it == by_owner.end() || it->second.items.empty()) continue;
      auto& queue = it->second;
      if (count_running && running_per_owner != 0 && queue.running >= running_per_owner) {
        turns.push_back(std::move(owner));
        continue;
      }
      IngestItem item = std::move(queue.items.front());
      queue.items.pop_front();
      --queued;
      if (count_running) ++queue.running;
      if (!queue.items.empty()) turns.push_back(owner);
      forget_if_idle(it);
      // All senders wake, since one may be waiting for its owner's share rather than for room, and
      // a single wake could reach the wrong one.
      wake_all(senders);
      return std::make_pair(std::move(item), std::move(owner));
    }
    return std::nullopt;
  }
};

struct IngestIntake::Running::Slot {
  std::weak_ptr<State> state;
  std::string owner;
  // Locks the mutex, so a Slot must not end while that mutex is held. The weak pointer makes this
  // a no-op once the State is gone.
  ~Slot() {
    auto s = state.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    auto it = s->by_owner.find(owner);
    if (it == s->by_owner.end()) return;
    if (it->second.running > 0) --it->second.running;
    s->forget_if_idle(it);
    // An owner at its bound may have items waiting for this one to end.
    wake_all(s->receivers);
  }
};

IngestIntake::Running::Running(Running&& other) noexcept = default;
IngestIntake::Running& IngestIntake::Running::operator=(Running&& other) noexcept = default;
IngestIntake::Running::~Running() = default;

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

IngestIntake::IngestIntake(std::size_t capacity, std::size_t running_per_owner)
    : state_(std::make_shared<State>()) {
  state_->capacity = std::max<std::size_t>(capacity, 1);
  // A capacity of 10 gives a share of 2; a capacity of 3 would give 0 and is raised to 1, so that
  // an owner can queue something.
  state_->share = std::max<std::size_t>(state_->capacity / 4, 1);
  state_->running_per_owner = running_per_owner;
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
      auto it = state->by_owner.find(item.owner);
      const std::size_t own = it == state->by_owner.end() ? 0 : it->second.items.size();
      if (state->queued < state->capacity && own < state->share) {
        if (it == state->by_owner.end()) it = state->by_owner.try_emplace(item.owner).first;
        if (it->second.items.empty()) state->turns.push_back(it->first);
        it->second.items.push_back(std::move(item));
        ++state->queued;
        wake_all(state->receivers);
        co_return true;
      }
      // Filed under the same lock as the failed check, so a place freed right after it cannot go
      // unnoticed.
      state->senders.push_back(waker);
    }
    co_await wait_on(state, waker, &State::senders);
  }
}

asio::awaitable<std::optional<IngestIntake::Taken>> IngestIntake::receive() {
  auto state = state_;
  for (;;) {
    auto executor = co_await asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(executor, 1);
    {
      std::lock_guard lock(state->mutex);
      // close empties turns, so once closed take finds nothing and the check below ends the wait.
      if (auto taken = state->take(true)) {
        auto slot = std::make_shared<Running::Slot>();
        slot->state = state;
        slot->owner = std::move(taken->second);
        co_return Taken{std::move(taken->first), Running(std::move(slot))};
      }
      if (state->closed) co_return std::nullopt;
      state->receivers.push_back(waker);
    }
    co_await wait_on(state, waker, &State::receivers);
  }
}

std::optional<IngestItem> IngestIntake::try_receive() {
  std::lock_guard lock(state_->mutex);
  auto taken = state_->take(false);
  if (!taken) return std::nullopt;
  return std::move(taken->first);
}

void IngestIntake::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  // Owners with items at work keep their entry until their last Slot ends, which then erases it.
  for (auto it = state_->by_owner.begin(); it != state_->by_owner.end();) {
    auto next = std::next(it);
    it->second.items.clear();
    state_->forget_if_idle(it);
    it = next;
  }
  state_->turns.clear();
  state_->queued = 0;
  wake_all(state_->senders);
  wake_all(state_->receivers);
}

std::size_t IngestIntake::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued;
}

std::size_t IngestIntake::capacity() const { return state_->capacity; }

// Looks at the total alone: an owner at its share waits in send even while this is false.
bool IngestIntake::is_full() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued >= state_->capacity;
}

std::size_t IngestIntake::owner_share() const { return state_->share; }

std::size_t IngestIntake::owners() const {
  std::lock_guard lock(state_->mutex);
  return state_->by_owner.size();
}

}  // namespace corvane::mqtt_proxy
