#include "core/owner_semaphore.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/semaphore_waiter.hpp"

namespace corvane::core {

namespace asio = boost::asio;

using OwnerAcquireResult = std::expected<OwnerPermit, AcquireError>;

namespace detail {

struct OwnerWaiter {
  OwnerWaiter(Owner who, std::uint64_t in_rank) : owner(std::move(who)), rank(in_rank) {}
  virtual ~OwnerWaiter() = default;
  virtual void complete(OwnerAcquireResult result) = 0;

  Owner owner;
  std::uint64_t rank = 0;
  std::uint64_t arrival = 0;
  std::list<std::shared_ptr<OwnerWaiter>>::iterator position;
  bool queued = false;
};

struct OwnerSemaphoreCore : std::enable_shared_from_this<OwnerSemaphoreCore> {
  using WaiterPtr = std::shared_ptr<OwnerWaiter>;

  // What one owner holds and waits for; dropped once it holds and waits for nothing.
  struct Turns {
    std::size_t held = 0;
    std::uint64_t last_grant = 0;  // 0: none since it last held and waited for nothing
    std::list<WaiterPtr> waiters;
  };

  mutable std::mutex mutex;
  const std::size_t permits;
  const std::size_t share;
  std::size_t free;
  bool closed = false;
  std::uint64_t arrivals = 0;
  std::uint64_t grants = 0;
  std::size_t waiting = 0;
  std::unordered_map<Owner, Turns, OwnerHash> owners;

  OwnerSemaphoreCore(std::size_t n, std::size_t s)
      : permits(n), share(std::clamp<std::size_t>(s, 1, std::max<std::size_t>(n, 1))), free(n) {}

  std::size_t share_of(const Owner& owner) const {
    return owner.kind() == Owner::Kind::Node ? permits : share;
  }

  OwnerPermit make_permit(const Owner& owner) { return OwnerPermit(shared_from_this(), owner); }

  // Takes a permit for the owner when one is free and the owner is within its share. Free
  // permits and a waiter within its share never meet (every change hands them out at once), so
  // this never overtakes anyone.
  bool take_locked(const Owner& owner) {
    if (closed || free == 0) return false;
    auto& turns = owners[owner];
    if (turns.held >= share_of(owner)) {
      if (turns.held == 0 && turns.waiters.empty()) owners.erase(owner);
      return false;
    }
    ++turns.held;
    turns.last_grant = ++grants;
    --free;
    return true;
  }

  std::optional<OwnerPermit> try_take(const Owner& owner) {
    std::lock_guard lock(mutex);
    if (!take_locked(owner)) return std::nullopt;
    return make_permit(owner);
  }

  // Whose turn comes first: the owner holding fewer permits, then the one whose first waiter has
  // the lower rank, then the one served longer ago, then the one whose first waiter came earlier.
  static bool before(const Turns& a, const Turns& b) {
    if (a.held != b.held) return a.held < b.held;
    const auto& first_a = *a.waiters.front();
    const auto& first_b = *b.waiters.front();
    if (first_a.rank != first_b.rank) return first_a.rank < first_b.rank;
    if (a.last_grant != b.last_grant) return a.last_grant < b.last_grant;
    return first_a.arrival < first_b.arrival;
  }

  // Hands the free permits out, each to the first in turn of the waiting owners within their
  // share, so that owners take turns however long one owner's queue is.
  std::vector<WaiterPtr> hand_out_locked() {
    std::vector<WaiterPtr> granted;
    while (free > 0 && waiting > 0) {
      Turns* best = nullptr;
      for (auto& [owner, turns] : owners) {
        if (turns.waiters.empty() || turns.held >= share_of(owner)) continue;
        if (!best || before(turns, *best)) best = &turns;
      }
      if (!best) break;
      WaiterPtr next = std::move(best->waiters.front());
      best->waiters.pop_front();
      next->queued = false;
      --waiting;
      ++best->held;
      best->last_grant = ++grants;
      --free;
      granted.push_back(std::move(next));
    }
    return granted;
  }

  void complete_granted(std::vector<WaiterPtr> granted) {
    for (auto& waiter : granted) waiter->complete(make_permit(waiter->owner));
  }

  template <typename Handler>
  void enqueue(Owner owner, std::uint64_t rank, Handler handler) {
    WaiterPtr waiter = cancellable_waiter<OwnerAcquireResult, OwnerWaiter>(
        shared_from_this(), std::move(handler), std::move(owner), rank);
    std::unique_lock lock(mutex);
    if (closed) {
      lock.unlock();
      waiter->complete(std::unexpected(AcquireError::Closed));
      return;
    }
    if (take_locked(waiter->owner)) {
      lock.unlock();
      waiter->complete(make_permit(waiter->owner));
      return;
    }
    auto& turns = owners[waiter->owner];
    waiter->arrival = ++arrivals;
    waiter->position = turns.waiters.insert(turns.waiters.end(), waiter);
    waiter->queued = true;
    ++waiting;
  }

  void cancel(const WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!waiter->queued) return;
      auto it = owners.find(waiter->owner);
      it->second.waiters.erase(waiter->position);
      waiter->queued = false;
      --waiting;
      if (it->second.held == 0 && it->second.waiters.empty()) owners.erase(it);
    }
    waiter->complete(std::unexpected(AcquireError::Cancelled));
  }

  void release(const Owner& owner) {
    std::vector<WaiterPtr> granted;
    {
      std::lock_guard lock(mutex);
      auto it = owners.find(owner);
      if (it != owners.end() && it->second.held > 0) {
        --it->second.held;
        if (it->second.held == 0 && it->second.waiters.empty()) owners.erase(it);
      }
      ++free;
      if (!closed) granted = hand_out_locked();
    }
    complete_granted(std::move(granted));
  }

  void close() {
    std::vector<WaiterPtr> failed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (auto it = owners.begin(); it != owners.end();) {
        for (auto& w : it->second.waiters) {
          w->queued = false;
          failed.push_back(std::move(w));
        }
        it->second.waiters.clear();
        it = it->second.held == 0 ? owners.erase(it) : std::next(it);
      }
      waiting = 0;
    }
    for (auto& w : failed) w->complete(std::unexpected(AcquireError::Closed));
  }
};

}  // namespace detail

OwnerPermit& OwnerPermit::operator=(OwnerPermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void OwnerPermit::release() {
  if (auto core = std::exchange(core_, nullptr)) core->release(*owner_);
}

OwnerSemaphore::OwnerSemaphore(std::size_t permits, std::size_t share)
    : core_(std::make_shared<detail::OwnerSemaphoreCore>(permits, share)) {}

OwnerSemaphore::~OwnerSemaphore() { core_->close(); }

namespace {

struct InitiateOwnerAcquire {
  std::shared_ptr<detail::OwnerSemaphoreCore> core;
  Owner owner;
  std::uint64_t rank = 0;

  template <typename Handler>
  void operator()(Handler handler) const {
    core->enqueue(owner, rank, std::move(handler));
  }
};

}  // namespace

asio::awaitable<OwnerAcquireResult> OwnerSemaphore::acquire(Owner owner, std::uint64_t rank) {
  if (auto permit = core_->try_take(owner)) co_return std::move(*permit);
  // Named rather than a temporary inside the co_await: GCC 12 may destroy such temporaries twice.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(OwnerAcquireResult)>(
      InitiateOwnerAcquire{core_, std::move(owner), rank}, asio::use_awaitable);
  co_return co_await std::move(wait);
}

std::optional<OwnerPermit> OwnerSemaphore::try_acquire(const Owner& owner) {
  return core_->try_take(owner);
}

void OwnerSemaphore::close() { core_->close(); }

std::size_t OwnerSemaphore::permits() const { return core_->permits; }
std::size_t OwnerSemaphore::share() const { return core_->share; }

std::size_t OwnerSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->free;
}

std::size_t OwnerSemaphore::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting;
}

std::size_t OwnerSemaphore::held(const Owner& owner) const {
  std::lock_guard lock(core_->mutex);
  const auto it = core_->owners.find(owner);
  return it == core_->owners.end() ? 0 : it->second.held;
}

std::vector<std::pair<Owner, std::size_t>> OwnerSemaphore::holders() const {
  std::vector<std::pair<Owner, std::size_t>> out;
  std::lock_guard lock(core_->mutex);
  for (const auto& [owner, turns] : core_->owners) {
    if (turns.held > 0) out.emplace_back(owner, turns.held);
  }
  return out;
}

}  // namespace corvane::core
