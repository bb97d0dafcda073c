/*
 * Hands out a limited number of permits to coroutines in arrival order. acquire() first tries
 * try_take(), then queues a waiter; release() passes the permit to the oldest waiter, or counts it
 * back when there is none. SemaphoreCore's mutex guards the count, the closed flag and the queue,
 * and waiters are completed only after it is unlocked. Permits share ownership of the core, so
 * they may outlive the semaphore.
 */
#include "core/async_semaphore.hpp"

#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/semaphore_waiter.hpp"

namespace corvane::core {

namespace asio = boost::asio;

using AcquireResult = std::expected<SemaphorePermit, AcquireError>;

namespace detail {

// position is valid only while queued is true, and both change under the core's mutex. Whoever
// clears queued completes the waiter, which keeps release(), cancel() and close() from completing
// it twice.
struct SemaphoreWaiter {
  virtual ~SemaphoreWaiter() = default;
  virtual void complete(AcquireResult result) = 0;

  std::list<std::shared_ptr<SemaphoreWaiter>>::iterator position;
  bool queued = false;
};

struct SemaphoreCore : std::enable_shared_from_this<SemaphoreCore> {
  using WaiterPtr = std::shared_ptr<SemaphoreWaiter>;

  mutable std::mutex mutex;
  std::size_t permits;
  bool closed = false;
  std::list<WaiterPtr> waiters;

  explicit SemaphoreCore(std::size_t n) : permits(n) {}

  SemaphorePermit make_permit() { return SemaphorePermit(shared_from_this()); }

  std::optional<SemaphorePermit> try_take() {
    std::lock_guard lock(mutex);
    if (closed || permits == 0 || !waiters.empty()) return std::nullopt;
    --permits;
    return make_permit();
  }

  template <typename Handler>
  void enqueue(Handler handler) {
    WaiterPtr waiter = cancellable_waiter<AcquireResult, SemaphoreWaiter>(shared_from_this(),
                                                                         std::move(handler));
    std::unique_lock lock(mutex);
    // The state is checked again, as it may have changed since try_take() failed.
    if (closed) {
      lock.unlock();
      waiter->complete(std::unexpected(AcquireError::Closed));
      return;
    }
    if (permits > 0 && waiters.empty()) {
      --permits;
      // complete() may lead back into the semaphore, for instance by dropping the permit, and
      // would deadlock on a mutex still held.
      lock.unlock();
      waiter->complete(make_permit());
      return;
    }
    waiter->position = waiters.insert(waiters.end(), waiter);
    waiter->queued = true;
  }

  // The caller must pass a pointer of its own, since erase() destroys the one in the list.
  void cancel(const WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!waiter->queued) return;
      waiters.erase(waiter->position);
      waiter->queued = false;
    }
    waiter->complete(std::unexpected(AcquireError::Cancelled));
  }

  // With the only permit held by A while B waits, A's release leaves the count at 0 and completes
  // B; B's release then raises it to 1.
  void release() {
    WaiterPtr next;
    {
      std::lock_guard lock(mutex);
      if (closed || waiters.empty()) {
        ++permits;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->queued = false;
    }
    // The permit passes straight to the head of the queue, so a newcomer cannot overtake it.
    next->complete(make_permit());
  }

  // Permits already out stay valid and their release still raises the count, though try_take() now
  // refuses.
  void close() {
    std::list<WaiterPtr> failed;
    {
      std::lock_guard lock(mutex);
      closed = true;
      failed.swap(waiters);
      for (auto& w : failed) w->queued = false;
    }
    for (auto& w : failed) w->complete(std::unexpected(AcquireError::Closed));
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  // Without this check, self-assignment would give the permit back.
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void SemaphorePermit::release() {
  // Emptying core_ first makes a second release a no-op.
  if (auto core = std::exchange(core_, nullptr)) core->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { core_->close(); }

namespace {

struct InitiateAcquire {
  // The wait holds its own reference to the core, so the semaphore may be destroyed meanwhile; its
  // destructor then completes the wait with Closed.
  std::shared_ptr<detail::SemaphoreCore> core;

  template <typename Handler>
  void operator()(Handler handler) const {
    core->enqueue(std::move(handler));
  }
};

}  // namespace

asio::awaitable<AcquireResult> AsyncSemaphore::acquire() {
  if (auto permit = core_->try_take()) co_return std::move(*permit);
  // Named rather than a temporary inside the co_await: GCC 12 may destroy such temporaries twice.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(AcquireResult)>(
      InitiateAcquire{core_}, asio::use_awaitable);
  co_return co_await std::move(wait);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire() { return core_->try_take(); }

void AsyncSemaphore::close() { core_->close(); }

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->permits;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

}  // namespace corvane::core
