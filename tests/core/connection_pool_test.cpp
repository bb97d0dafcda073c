// The generic connection pool over a counter "connection": reuse order, the
// size and time limits, and what each hook does to a checkout.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/connection_pool.hpp"
#include "support/test_runtime.hpp"

namespace corvane::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::run_on_test_runtime;

struct Conn {
  int id = 0;
  bool broken = false;
};
using Pool = ConnectionPool<Conn>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Hooks whose `open` numbers the connections 1, 2, 3...
PoolHooks<Conn> counting(std::shared_ptr<std::atomic<int>> opened) {
  PoolHooks<Conn> hooks;
  hooks.open = [opened]()
      -> asio::awaitable<std::expected<std::unique_ptr<Conn>, std::string>> {
    co_return std::make_unique<Conn>(Conn{++*opened});
  };
  return hooks;
}

// The ids of `n` leases taken one after another and held together, then all
// given back in order.
std::vector<int> take_together(const std::shared_ptr<Pool> &pool, int n) {
  return run_on_test_runtime([](std::shared_ptr<Pool> pool,
                                int n) -> asio::awaitable<std::vector<int>> {
    std::vector<Pool::Lease> held;
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
      auto lease = co_await pool->get();
      if (!lease)
        co_return std::vector<int>{-1};
      ids.push_back((*lease)->id);
      held.push_back(std::move(*lease));
    }
    co_return ids;
  }(pool, n));
}

std::expected<int, PoolError> take_one(const std::shared_ptr<Pool> &pool) {
  return run_on_test_runtime(
      [](std::shared_ptr<Pool> pool)
          -> asio::awaitable<std::expected<int, PoolError>> {
        auto lease = co_await pool->get();
        if (!lease)
          co_return std::unexpected(lease.error());
        co_return (*lease)->id;
      }(pool));
}

TEST(ConnectionPool, ReusesTheConnectionReturnedLongestAgo) {
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto pool = Pool::make({.max_size = 3}, counting(opened));
  EXPECT_EQ(take_together(pool, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(pool->idle_count(), 3u);
  EXPECT_EQ(pool->in_use(), 0u);
  // 1, 2 and 3 went back in that order and come out in the same order; nothing
  // new is opened.
  EXPECT_EQ(take_together(pool, 2), (std::vector<int>{1, 2}));
  EXPECT_EQ(take_one(pool).value(), 3);
  EXPECT_EQ(opened->load(), 3);

  EXPECT_EQ(pool->trim_idle(1), 2u);
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(pool->trim_idle(5, [](const PooledInfo &) { return true; }), 1u);
  EXPECT_EQ(pool->idle_count(), 0u);
}

// A caller's preference picks among the idle connections (the first it accepts, whatever its
// place); the others keep their order, and a preference nothing meets changes nothing.
TEST(ConnectionPool, APreferredIdleConnectionGoesFirst) {
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto pool = Pool::make({.max_size = 3}, counting(opened));
  EXPECT_EQ(take_together(pool, 3), (std::vector<int>{1, 2, 3}));
  auto take_preferring = [&](int wanted) {
    return run_on_test_runtime(
        [](std::shared_ptr<Pool> pool, int wanted) -> asio::awaitable<int> {
          auto lease = co_await pool->get([wanted](const Conn &c) { return c.id == wanted; });
          co_return lease ? (*lease)->id : -1;
        }(pool, wanted));
  };
  EXPECT_EQ(take_preferring(3), 3);
  EXPECT_EQ(take_preferring(7), 1);  // none preferred: the one returned longest ago
  EXPECT_EQ(take_together(pool, 3), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(opened->load(), 3);
}

TEST(ConnectionPool, SizeAndTimeLimits) {
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto pool = Pool::make({.max_size = 1, .wait = 50ms}, counting(opened));
  // While the only slot is held, a second checkout waits its limit and fails.
  auto second = run_on_test_runtime(
      [](std::shared_ptr<Pool> pool)
          -> asio::awaitable<std::expected<int, PoolError>> {
        auto first = co_await pool->get();
        if (!first)
          co_return std::unexpected(first.error());
        auto other = co_await pool->get();
        if (!other)
          co_return std::unexpected(other.error());
        co_return (*other)->id;
      }(pool));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, PoolErrorKind::WaitTimeout);
  EXPECT_EQ(second.error().message,
            "timed out waiting for a pooled connection");
  EXPECT_EQ(pool->in_use(), 0u); // the failed wait took no slot
  EXPECT_EQ(take_one(pool).value(), 1);

  // Opening (with its post-create hook) longer than the create limit fails; the
  // slot comes back.
  auto slow_hooks = counting(opened);
  slow_hooks.post_create =
      [](Conn &) -> asio::awaitable<std::expected<void, std::string>> {
    co_await sleep_for(10s);
    co_return std::expected<void, std::string>{};
  };
  auto slow =
      Pool::make({.max_size = 1, .create = 30ms}, std::move(slow_hooks));
  auto timed_out = take_one(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, PoolErrorKind::CreateTimeout);
  EXPECT_EQ(slow->in_use(), 0u);
  EXPECT_EQ(slow->idle_count(), 0u);
}

TEST(ConnectionPool, HooksDecideWhatIsHandedOut) {
  // An open failure and a post-create failure fail the checkout with their own
  // texts.
  PoolHooks<Conn> refusing;
  refusing.open = []()
      -> asio::awaitable<std::expected<std::unique_ptr<Conn>, std::string>> {
    co_return std::unexpected("connection refused");
  };
  auto no_open = take_one(Pool::make({.max_size = 1}, std::move(refusing)));
  ASSERT_FALSE(no_open);
  EXPECT_EQ(no_open.error().kind, PoolErrorKind::Open);
  EXPECT_EQ(no_open.error().message, "connection refused");

  auto opened = std::make_shared<std::atomic<int>>(0);
  auto failing_setup = counting(opened);
  failing_setup.post_create =
      [](Conn &c) -> asio::awaitable<std::expected<void, std::string>> {
    if (c.id == 1)
      co_return std::unexpected("SET failed");
    co_return std::expected<void, std::string>{};
  };
  auto setup_pool = Pool::make({.max_size = 1}, std::move(failing_setup));
  auto bad = take_one(setup_pool);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PoolErrorKind::PostCreate);
  EXPECT_EQ(bad.error().message, "SET failed");
  EXPECT_EQ(setup_pool->idle_count(),
            0u); // the failed connection is never pooled
  EXPECT_EQ(take_one(setup_pool).value(), 2);

  // pre_recycle and recycle refusals drop the idle connection silently and the
  // checkout goes on (with the next idle one, else a new one); a connection
  // that may not return is dropped.
  opened->store(0);
  auto picky = counting(opened);
  auto refuse_pre = std::make_shared<std::atomic<int>>(0);
  picky.pre_recycle =
      [refuse_pre](const PooledInfo &) -> std::optional<std::string> {
    if (refuse_pre->load() > 0) {
      --*refuse_pre;
      return "too old";
    }
    return std::nullopt;
  };
  picky.recycle =
      [](Conn &c) -> asio::awaitable<std::expected<void, std::string>> {
    if (c.id == 2)
      co_return std::unexpected("ping failed");
    co_return std::expected<void, std::string>{};
  };
  picky.returnable = [](Conn &c) { return !c.broken; };
  auto pool = Pool::make({.max_size = 3}, std::move(picky));
  EXPECT_EQ(take_together(pool, 3), (std::vector<int>{1, 2, 3}));
  refuse_pre->store(
      1); // 1 refused before reuse, 2 fails its check, 3 is handed out
  EXPECT_EQ(take_one(pool).value(), 3);
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(opened->load(), 3);

  auto broken = run_on_test_runtime(
      [](std::shared_ptr<Pool> pool) -> asio::awaitable<int> {
        auto lease = co_await pool->get();
        (*lease)->broken = true;
        co_return (*lease)->id;
      }(pool));
  EXPECT_EQ(broken, 3);
  EXPECT_EQ(pool->idle_count(), 0u);
  EXPECT_EQ(take_one(pool).value(), 4);
}

} // namespace
} // namespace corvane::core
