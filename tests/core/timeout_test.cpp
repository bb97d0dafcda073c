#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/run_blocking.hpp"
#include "core/sync_helpers.hpp"
#include "core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::core::TimedOut;
using corvane::core::with_timeout;
using corvane::testing::eventually;
using corvane::testing::Gate;
using corvane::testing::kDeadlockGuard;
using corvane::testing::run_to_end;

// Waits an hour unless cancelled; records how its wait ended.
asio::awaitable<int> slow_op(std::optional<boost::system::error_code>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  try {
    co_await timer.async_wait(asio::use_awaitable);
    ended = boost::system::error_code();
  } catch (const boost::system::system_error& e) {
    ended = e.code();
    throw;
  }
  co_return 1;
}

asio::awaitable<int> quick_op() { co_return 7; }

asio::awaitable<int> failing_op() {
  throw std::runtime_error("broken");
  co_return 0;
}

asio::awaitable<void> quick_void_op() { co_return; }

TEST(WithTimeout, DeadlineCancelsTheOperation) {
  asio::io_context io;
  std::optional<boost::system::error_code> ended;
  auto result = run_to_end(io, with_timeout(slow_op(ended), 1ms));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

// An outer deadline cancels an inner wrapper, which passes the cancellation on and reports it
// as the operation's failure.
TEST(WithTimeout, CancellingTheWrapperCancelsTheOperation) {
  asio::io_context io;
  std::optional<boost::system::error_code> ended;
  auto inner = [&]() -> asio::awaitable<bool> {
    try {
      co_await with_timeout(slow_op(ended), std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      co_return true;
    }
    co_return false;
  };
  auto result = run_to_end(io, with_timeout(inner(), 1ms));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

TEST(WithTimeout, OperationFinishingFirstGivesItsValueAndStopsTheTimer) {
  asio::io_context io;
  auto result = run_to_end(io, with_timeout(quick_op(), std::chrono::hours(1)));
  ASSERT_TRUE(result.has_value());  // io.run_for returned early: nothing waits for the hour
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 7);

  io.restart();
  auto void_result = run_to_end(io, with_timeout(quick_void_op(), std::chrono::hours(1)));
  ASSERT_TRUE(void_result.has_value());
  EXPECT_TRUE(void_result->has_value());
}

TEST(WithTimeout, ExceptionsOfTheOperationPropagate) {
  asio::io_context io;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await with_timeout(failing_op(), std::chrono::hours(1));
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "broken";
        }
      },
      asio::detached);
  io.run_for(kDeadlockGuard);
  EXPECT_TRUE(caught);
}

// A blocking job cannot be stopped, but its caller gives up at the deadline.
TEST(WithTimeout, AbandonsABlockingJobAtTheDeadline) {
  asio::io_context io;
  Gate release;
  std::atomic<bool> job_done = false;
  auto result = run_to_end(io, with_timeout(corvane::core::run_blocking([&] {
                                       release.wait();
                                       job_done = true;
                                       return 1;
                                     }),
                                     1ms));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(job_done);
  release.open();
  EXPECT_TRUE(eventually([&] { return job_done.load(); }));
}

}  // namespace
