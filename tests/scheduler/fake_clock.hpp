#pragma once
// An injected clock for the cron job scheduler: the test sets the wall clock, moves time forward
// (both clocks) or jumps the wall clock alone, and runs the ready handlers of a single-threaded
// io_context itself, so every step is deterministic.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scheduler/cron_jobs.hpp"

namespace corvane::scheduler::testing {

class FakeClock final : public SchedulerClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back({steady_ + duration, timer});
    }
    boost::system::error_code ec;
    auto wait = timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(wait);
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.timer == timer; });
  }

  // Both clocks move on; the waits that end by then are woken.
  void advance(std::chrono::steady_clock::duration by) {
    std::vector<std::shared_ptr<boost::asio::steady_timer>> due;
    {
      std::lock_guard lock(mutex_);
      steady_ += by;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
      for (const auto& w : waiters_)
        if (w.until <= steady_) due.push_back(w.timer);
    }
    for (auto& timer : due) timer->cancel();
  }
  // The wall clock alone is set forward or back, as by hand.
  void jump(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
  }
  std::size_t sleepers() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::chrono::steady_clock::time_point until;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
  std::vector<Waiter> waiters_;
};

}  // namespace corvane::scheduler::testing
