#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_semaphore.hpp"

namespace {

namespace asio = boost::asio;
using corvane::core::AcquireError;
using corvane::core::AsyncSemaphore;
using corvane::core::SemaphorePermit;
using Acquired = std::expected<SemaphorePermit, AcquireError>;

// Takes a permit, records its arrival index and gives the permit back at once.
asio::awaitable<void> take_in_turn(AsyncSemaphore& sem, int index, std::vector<int>& order) {
  auto permit = co_await sem.acquire();
  if (permit) order.push_back(index);
}

asio::awaitable<void> acquire_into(AsyncSemaphore& sem, std::optional<Acquired>& out) {
  out = co_await sem.acquire();
}

SemaphorePermit hold_one(asio::io_context& io, AsyncSemaphore& sem) {
  std::optional<Acquired> held;
  asio::co_spawn(io, acquire_into(sem, held), asio::detached);
  io.poll();
  io.restart();
  return held && *held ? std::move(**held) : SemaphorePermit();
}

TEST(AsyncSemaphore, ServesWaitersInArrivalOrderAndNewcomersQueueBehindThem) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  SemaphorePermit held = hold_one(io, sem);
  ASSERT_TRUE(held);

  std::vector<int> order;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, take_in_turn(sem, i, order), asio::detached);
  io.poll();
  io.restart();
  EXPECT_EQ(sem.waiting(), 3u);

  held.release();  // handed to waiter 0 before it runs again
  asio::co_spawn(io, take_in_turn(sem, 3, order), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueueWithoutAPermit) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  SemaphorePermit held = hold_one(io, sem);

  asio::cancellation_signal cancel;
  std::optional<Acquired> first;
  std::optional<Acquired> second;
  asio::co_spawn(io, acquire_into(sem, first),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, acquire_into(sem, second), asio::detached);
  io.poll();
  io.restart();
  ASSERT_EQ(sem.waiting(), 2u);

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  io.restart();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), AcquireError::Cancelled);
  EXPECT_EQ(sem.waiting(), 1u);

  held.release();
  io.run();
  ASSERT_TRUE(second.has_value() && second->has_value());
  second.reset();
  EXPECT_EQ(sem.available(), 1u);
}

// Cancellation that arrives after the permit was handed over must not lose it.
TEST(AsyncSemaphore, CancellationAfterTheGrantKeepsThePermitCount) {
  asio::io_context io;
  AsyncSemaphore sem(1);
  SemaphorePermit held = hold_one(io, sem);

  asio::cancellation_signal cancel;
  std::optional<Acquired> waiter;
  asio::co_spawn(io, acquire_into(sem, waiter),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  io.restart();
  held.release();  // granted, the waiter not yet resumed
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  waiter.reset();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquires) {
  asio::io_context io;
  AsyncSemaphore sem(0);
  std::optional<Acquired> queued;
  std::optional<Acquired> late;
  asio::co_spawn(io, acquire_into(sem, queued), asio::detached);
  io.poll();
  io.restart();
  sem.close();
  asio::co_spawn(io, acquire_into(sem, late), asio::detached);
  io.run();
  for (auto* result : {&queued, &late}) {
    ASSERT_TRUE(result->has_value());
    ASSERT_FALSE((*result)->has_value());
    EXPECT_EQ((*result)->error(), AcquireError::Closed);
  }
}

TEST(AsyncSemaphore, BoundHoldsAcrossThreads) {
  constexpr int kTasks = 400;
  constexpr std::size_t kPermits = 3;
  asio::io_context io;
  AsyncSemaphore sem(kPermits);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          if (!permit) co_return;
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kTasks);
  EXPECT_LE(most, static_cast<int>(kPermits));
  EXPECT_EQ(sem.available(), kPermits);
}

}  // namespace
