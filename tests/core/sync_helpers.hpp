#pragma once
// Thread hand-offs for the runtime tests. The waits are generous deadlock guards, never timings.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace corvane::testing {

inline constexpr auto kDeadlockGuard = std::chrono::seconds(30);

// A one-shot signal that many threads may wait for.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // False if the gate stayed shut for the whole guard period.
  bool wait() const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadlockGuard, [&] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// Polls `condition` until it holds or the guard period ends.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a coroutine on `io` to its end, for at most the guard period; nothing when it did not end.
template <typename T>
std::optional<T> run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&out, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
        out = co_await std::move(task);
      },
      boost::asio::detached);
  io.run_for(kDeadlockGuard);
  return out;
}

}  // namespace corvane::testing
