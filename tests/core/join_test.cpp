/*
 * Runs lists of awaitables through join_all and checks what comes back: results and failures are
 * indexed by place in the input list, while order holds those indices as the operations finished.
 * The coroutine after() plays an operation that takes time, fails or is cancelled, and its counter
 * proves that cancelled ones really ended. Three tests drive a single io_context through
 * run_to_end; the last uses four worker threads, so that starting and finishing can overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/join_all.hpp"
#include "core/runtime.hpp"
#include "core/sync_helpers.hpp"
#include "core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::core::join_all;
using corvane::core::JoinPolicy;
using corvane::testing::run_to_end;

// Waits `delay`, then gives `value`, or throws when `value` is negative; records a cancellation.
asio::awaitable<int> after(std::chrono::milliseconds delay, int value,
                           std::atomic<int>* cancelled = nullptr) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // Cancelling the wait makes it throw. The exception is counted and passed on, so that the join
    // can record it as this operation's failure.
    if (cancelled) ++*cancelled;
    throw;
  }
  if (value < 0) throw std::runtime_error("bad " + std::to_string(value));
  co_return value;
}

TEST(Join, AllGivesValuesAndFailuresByIndex) {
  asio::io_context io;
  std::vector<asio::awaitable<int>> list;
  list.push_back(after(20ms, 1));
  list.push_back(after(1ms, -2));
  list.push_back(after(5ms, 3));
  auto joined = run_to_end(io, join_all(asio::make_strand(io), std::move(list)));
  ASSERT_TRUE(joined);
  // Delays of 20, 1 and 5 ms finish as 1, 2, 0. The operation that throws takes its place in the
  // order like the others.
  EXPECT_EQ(joined->order, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(joined->results[0], 1);
  EXPECT_EQ(joined->results[2], 3);
  ASSERT_TRUE(joined->failures[1]);
  EXPECT_THROW(std::rethrow_exception(joined->failures[1]), std::runtime_error);
  EXPECT_FALSE(joined->failures[0]);

  // An io_context that ran out of work stays stopped until it is restarted; without this the
  // second join would not run.
  io.restart();
  auto none =
      run_to_end(io, join_all(asio::make_strand(io), std::vector<asio::awaitable<int>>{}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->order.empty());
}

TEST(Join, FirstToFinishCancelsTheOthersAndWaitsForThem) {
  asio::io_context io;
  std::atomic<int> cancelled = 0;
  std::vector<asio::awaitable<int>> list;
  list.push_back(after(std::chrono::hours(1), 1, &cancelled));
  list.push_back(after(1ms, 2));
  list.push_back(after(std::chrono::hours(1), 3, &cancelled));
  auto joined = run_to_end(io, join_all(asio::make_strand(io), std::move(list), JoinPolicy::first));
  ASSERT_TRUE(joined);  // io.run_for returned early: nothing waits for the hour
  // Two operations were cancelled, yet the order holds three entries: the join returns after the
  // losers have ended, not as soon as the winner is known.
  EXPECT_EQ(joined->order.size(), 3u);
  EXPECT_EQ(joined->order[0], 1u);
  EXPECT_EQ(joined->results[1], 2);
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_TRUE(joined->failures[0] && joined->failures[2]);
}

TEST(Join, CancellingTheWaiterCancelsEveryOperation) {
  asio::io_context io;
  std::atomic<int> cancelled = 0;
  std::vector<asio::awaitable<int>> list;
  list.push_back(after(std::chrono::hours(1), 1, &cancelled));
  list.push_back(after(std::chrono::hours(1), 2, &cancelled));
  auto joining = join_all(asio::make_strand(io), std::move(list));
  auto timed = run_to_end(io, corvane::core::with_timeout(std::move(joining), 5ms));
  ASSERT_TRUE(timed);
  // An empty inner result means the 5 ms ran out. The count of 2 below shows that the cancellation
  // passed through the join to both timers.
  EXPECT_FALSE(timed->has_value());
  EXPECT_EQ(cancelled.load(), 2);
}

// Operations that finish at once on other workers resume the waiter while the join may still be
// starting the rest: nothing the finished join freed may be touched (the sanitizer build catches
// it), and every join completes.
TEST(Join, QuickOperationsOnManyWorkers) {
  auto runtime = std::move(*corvane::core::Runtime::create({.worker_threads = 4}));
  auto quick = []() -> asio::awaitable<int> { co_return 1; };
  // The captures live in this lambda object and not in the coroutine's frame, so it must outlive
  // the coroutines started from it. The get() calls at the end of the test see to that.
  auto many = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int total = 0;
    for (int round = 0; round < 300; ++round) {
      std::vector<asio::awaitable<int>> list;
      for (int i = 0; i < 3; ++i) list.push_back(quick());
      auto joining = join_all(asio::make_strand(ex), std::move(list));
      auto joined = co_await std::move(joining);
      for (int v : joined.results) total += v;
    }
    co_return total;
  };
  std::vector<std::future<int>> results;
  for (int i = 0; i < 8; ++i) {
    std::promise<int> promise;
    results.push_back(promise.get_future());
    asio::co_spawn(runtime->io_context(), many(),
                   [p = std::move(promise)](std::exception_ptr e, int total) mutable {
                     // An exception is handed to the future, so get() rethrows it in the test's
                     // own thread.
                     if (e) {
                       p.set_exception(e);
                     } else {
                       p.set_value(total);
                     }
                   });
  }
  // 300 rounds of 3 operations giving 1 each make 900.
  for (auto& r : results) EXPECT_EQ(r.get(), 900);
}

}  // namespace
