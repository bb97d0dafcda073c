#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/io_lanes.hpp"
#include "core/join_all.hpp"
#include "core/lane_timeout.hpp"
#include "core/sync_helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::core::with_lane_timeout;
using corvane::testing::kDeadlockGuard;
using corvane::testing::run_to_end;

// Waits `wait` unless cancelled; records how its wait ended.
asio::awaitable<int> waiting_op(std::optional<boost::system::error_code>& ended,
                                std::chrono::milliseconds wait, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  try {
    co_await timer.async_wait(asio::use_awaitable);
    ended = boost::system::error_code();
  } catch (const boost::system::system_error& e) {
    ended = e.code();
    throw;
  }
  co_return value;
}

asio::awaitable<int> quick_op() { co_return 7; }
asio::awaitable<void> quick_void_op() { co_return; }
asio::awaitable<int> failing_op() {
  throw std::runtime_error("broken");
  co_return 0;
}

// Every case runs on a lane (the lane's deadline list) and on a plain context (the timer per
// operation it falls back to): both must behave alike.
class LaneTimeout : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) corvane::core::install_lanes({&io});
  }
  asio::io_context io{1};
};

TEST_P(LaneTimeout, OperationFinishingFirstGivesItsValueAndLeavesNoTimer) {
  auto result = run_to_end(io, with_lane_timeout(quick_op(), std::chrono::hours(1)));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 7);
  // The context ran out of work: nothing still waits for the hour.
  EXPECT_TRUE(io.stopped());

  io.restart();
  auto void_result = run_to_end(io, with_lane_timeout(quick_void_op(), std::chrono::hours(1)));
  ASSERT_TRUE(void_result.has_value());
  EXPECT_TRUE(void_result->has_value());
  EXPECT_TRUE(io.stopped());
}

TEST_P(LaneTimeout, DeadlineCancelsTheOperationAndWaitsForIt) {
  std::optional<boost::system::error_code> ended;
  auto result = run_to_end(io, with_lane_timeout(waiting_op(ended, 1h, 1), 1ms));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

// A lane whose list empties leaves its timer set for the next operation without being kept
// running by it; a later deadline is then reached through the earlier timer, an earlier one
// moves the timer.
TEST_P(LaneTimeout, DeadlinesAfterAnIdleMomentStillHold) {
  auto quick = run_to_end(io, with_lane_timeout(quick_op(), 40ms));
  ASSERT_TRUE(quick.has_value() && quick->has_value());
  EXPECT_TRUE(io.stopped());
  for (auto limit : {80ms, 1ms}) {
    io.restart();
    std::optional<boost::system::error_code> ended;
    auto started = std::chrono::steady_clock::now();
    auto result = run_to_end(io, with_lane_timeout(waiting_op(ended, 1h, 1), limit));
    ASSERT_TRUE(result.has_value()) << limit.count();
    EXPECT_FALSE(result->has_value()) << limit.count();
    EXPECT_EQ(ended, std::optional(boost::system::error_code(asio::error::operation_aborted)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    EXPECT_TRUE(io.stopped());
  }
}

// An outer deadline cancels an inner wrapper, which passes the cancellation on and reports it as
// the operation's failure.
TEST_P(LaneTimeout, CancellingTheWrapperCancelsTheOperation) {
  std::optional<boost::system::error_code> ended;
  auto inner = [&]() -> asio::awaitable<bool> {
    try {
      co_await with_lane_timeout(waiting_op(ended, 1h, 1), std::chrono::hours(1));
    } catch (const boost::system::system_error&) {
      co_return true;
    }
    co_return false;
  };
  auto result = run_to_end(io, with_lane_timeout(inner(), 1ms));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, asio::error::operation_aborted);
}

TEST_P(LaneTimeout, ExceptionsOfTheOperationPropagate) {
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await with_lane_timeout(failing_op(), std::chrono::hours(1));
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "broken";
        }
      },
      asio::detached);
  io.run_for(kDeadlockGuard);
  EXPECT_TRUE(caught);
}

// Operations of different limits side by side: each expires at its own deadline only, whatever
// the others' limits, and one that finishes in time is not touched by an earlier expiry.
TEST_P(LaneTimeout, SideBySideEachOperationKeepsItsOwnDeadline) {
  struct Case {
    std::chrono::milliseconds wait;
    std::chrono::milliseconds limit;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {1h, 20ms, true},         // the latest of the short limits
      {20ms, 1h, false},        // a long limit outlives every expiry below
      {1h, 2ms, true},          // the earliest deadline
      {1h, 2ms, true},          // the same limit twice
      {0ms, 2ms, false},        // finishes before its deadline
      {1h, 10ms, true},         // a limit between the others
      {5ms, 1h, false},         // done while the others are still listed
  };
  std::vector<std::optional<boost::system::error_code>> ended(cases.size());
  std::vector<std::optional<bool>> timed_out(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto out = co_await with_lane_timeout(
              waiting_op(ended[i], cases[i].wait, static_cast<int>(i)), cases[i].limit);
          timed_out[i] = !out.has_value();
          if (out) {
            EXPECT_EQ(*out, static_cast<int>(i));
          }
        },
        asio::detached);
  }
  io.run_for(kDeadlockGuard);
  EXPECT_TRUE(io.stopped());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(timed_out[i].has_value());
    EXPECT_EQ(*timed_out[i], cases[i].times_out);
    ASSERT_TRUE(ended[i].has_value());
    EXPECT_EQ(*ended[i] == asio::error::operation_aborted, cases[i].times_out);
  }
}

// A limit beyond the clock's range never expires (and does not overflow into the past).
TEST_P(LaneTimeout, HugeLimitNeverExpires) {
  std::optional<boost::system::error_code> ended;
  auto result = run_to_end(
      io, with_lane_timeout(waiting_op(ended, 5ms, 3), std::chrono::milliseconds::max()));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 3);
}

INSTANTIATE_TEST_SUITE_P(LaneAndPlainContext, LaneTimeout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lane" : "Plain"; });

}  // namespace
