#pragma once
// A counting semaphore for coroutines: permits go to waiters in arrival order, a cancelled waiter
// leaves the queue without taking one, and a closed semaphore refuses every acquire.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::core {

namespace detail {
struct SemaphoreCore;
}

enum class AcquireError { Closed, Cancelled };

// One permit, given back when released or destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }

  void release();
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend struct detail::SemaphoreCore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();  // closes: waiters still queued fail with Closed
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. Fails with Closed once close() was called, and with Cancelled when the
  // awaiting coroutine is cancelled while it waits.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire();
  // A permit when one is free and nobody waits; never waits. None once closed.
  std::optional<SemaphorePermit> try_acquire();

  void close();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace corvane::core
