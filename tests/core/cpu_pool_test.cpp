#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/cpu_pool.hpp"
#include "core/uuid.hpp"
#include "core/sync_helpers.hpp"

namespace {

namespace asio = boost::asio;
using corvane::core::CpuPool;
using corvane::testing::eventually;
using corvane::testing::Gate;
using Outcome = std::expected<int, std::string>;

// An io_context served by one background thread for as long as the fixture lives.
class CpuPoolTest : public ::testing::Test {
 protected:
  ~CpuPoolTest() override {
    guard_.reset();
    runner_.join();
  }

  // Starts pool.run(job) on the io_context; the outcome lands in the returned slot.
  template <typename Job>
  std::shared_ptr<std::optional<Outcome>> start(CpuPool& pool, Job job,
                                                asio::cancellation_signal* cancel = nullptr,
                                                corvane::Owner owner = corvane::Owner::node()) {
    auto out = std::make_shared<std::optional<Outcome>>();
    auto task = [&pool, out, job = std::move(job),
                 owner = std::move(owner)]() mutable -> asio::awaitable<void> {
      *out = co_await pool.run(owner, std::move(job));
    };
    if (cancel) {
      asio::co_spawn(io_, std::move(task),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io_, std::move(task), asio::detached);
    }
    return out;
  }

  // Starts pool.run_to_end(owner, job) on the io_context, as start() does.
  template <typename Job>
  std::shared_ptr<std::optional<Outcome>> start_to_end(CpuPool& pool, Job job, corvane::Owner owner) {
    auto out = std::make_shared<std::optional<Outcome>>();
    asio::co_spawn(
        io_,
        [&pool, out, job = std::move(job), owner = std::move(owner)]() mutable
            -> asio::awaitable<void> { *out = co_await pool.run_to_end(owner, std::move(job)); },
        asio::detached);
    return out;
  }

  // Evaluates f on the io thread, where the outcomes are written.
  template <typename F>
  auto on_io(F f) {
    std::promise<decltype(f())> p;
    asio::post(io_, [&] { p.set_value(f()); });
    return p.get_future().get();
  }

  // The outcome once it is in (nullopt if it never came).
  std::optional<Outcome> result_of(const std::shared_ptr<std::optional<Outcome>>& out) {
    if (!eventually([&] { return on_io([&] { return out->has_value(); }); })) return std::nullopt;
    return on_io([&] { return **out; });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread runner_{[this] { io_.run(); }};
};

TEST(CpuPoolPermits, HalfTheProcessorsAndAtLeastOne) {
  const std::pair<unsigned, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1},
                                                    {3, 1}, {8, 4}, {17, 8}};
  for (auto [cpus, permits] : cases)
    EXPECT_EQ(corvane::core::cpu_pool_permits(cpus), permits) << cpus;
}

TEST_F(CpuPoolTest, AtMostPermitsJobsRunAndTheRestWait) {
  CpuPool pool(2);
  Gate release;
  std::atomic<int> running = 0;
  std::atomic<int> started = 0;
  std::atomic<int> most = 0;
  std::vector<std::shared_ptr<std::optional<Outcome>>> outs;
  for (int i = 0; i < 5; ++i) {
    outs.push_back(start(pool, [&, i]() -> Outcome {
      ++started;
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      release.wait();
      --running;
      return i * 10;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 2 && pool.waiting() == 3; }));
  EXPECT_EQ(started, 2);
  EXPECT_EQ(pool.available_permits(), 0u);
  release.open();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(result_of(outs[i]), Outcome(i * 10));
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(pool.available_permits(), 2u);
}

// One owner's queue of jobs does not stand in front of another owner's job: the next free permit
// goes to the owner running none.
TEST_F(CpuPoolTest, AnotherOwnersJobRunsBeforeTheQueueOfTheOwnerRunning) {
  CpuPool pool(1);
  const auto a = corvane::Owner::organization(corvane::new_uuid_v4());
  const auto b = corvane::Owner::organization(corvane::new_uuid_v4());
  Gate release;
  std::mutex mutex;
  std::vector<std::string> order;
  auto job = [&](std::string name) {
    return [&, name]() -> Outcome {
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      release.wait();
      return 0;
    };
  };
  std::vector<std::shared_ptr<std::optional<Outcome>>> outs;
  outs.push_back(start(pool, job("a0"), nullptr, a));
  ASSERT_TRUE(eventually([&] { return pool.running(a) == 1; }));
  for (const char* name : {"a1", "a2", "a3"}) outs.push_back(start(pool, job(name), nullptr, a));
  ASSERT_TRUE(eventually([&] { return pool.waiting() == 3; }));
  outs.push_back(start(pool, job("b0"), nullptr, b));
  ASSERT_TRUE(eventually([&] { return pool.waiting() == 4; }));
  release.open();
  for (const auto& out : outs) EXPECT_EQ(result_of(out), Outcome(0));
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "a1", "a2", "a3"}));
}

TEST(DocumentReaderPermits, TheCpuPoolsOrTwoAtLeast) {
  const std::pair<unsigned, std::size_t> cases[] = {{0, 2}, {2, 2}, {4, 2}, {8, 4}, {16, 8}};
  for (auto [cpus, permits] : cases)
    EXPECT_EQ(corvane::core::document_reader_permits(cpus), permits) << cpus;
}

// The readers' pool holds each client to its share, the node's own clients too (the node itself
// would take every permit): a client with a queue of documents leaves the other permits free, and
// another client's document starts at once.
TEST_F(CpuPoolTest, AClientOfTheNodeHoldsOnlyItsShareOfTheReaders) {
  CpuPool pool(4, 2);
  const auto a = corvane::Owner::client_of(corvane::Owner::node(), "10.0.0.1");
  const auto b = corvane::Owner::client_of(corvane::Owner::node(), "10.0.0.2");
  EXPECT_NE(a, b);
  EXPECT_NE(a.kind(), corvane::Owner::Kind::Node);
  Gate release;
  std::atomic<int> started = 0;
  auto job = [&]() -> Outcome {
    ++started;
    release.wait();
    return 1;
  };
  std::vector<std::shared_ptr<std::optional<Outcome>>> outs;
  for (int i = 0; i < 6; ++i) outs.push_back(start(pool, job, nullptr, a));
  ASSERT_TRUE(eventually([&] { return started == 2 && pool.waiting() == 4; }));
  EXPECT_EQ(pool.running(a), 2u);
  EXPECT_EQ(pool.available_permits(), 2u);
  outs.push_back(start(pool, job, nullptr, b));
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.running(b), 1u);
  release.open();
  for (const auto& out : outs) EXPECT_EQ(result_of(out), Outcome(1));
}

// Under even shares a client alone runs a job on every permit; another client's job then has the
// longest running of them stopped and takes its permit. The job that gave way runs again from its
// start once a permit comes back, and its caller gets the outcome of that run.
TEST_F(CpuPoolTest, AJobThatGivesWayToAnotherClientsRunsAgain) {
  CpuPool pool(2, corvane::core::even_shares);
  const auto a = corvane::Owner::client_of(corvane::Owner::node(), "10.0.0.1");
  const auto b = corvane::Owner::client_of(corvane::Owner::node(), "10.0.0.2");
  Gate release;
  std::atomic<int> runs_of_a = 0, stopped = 0;
  auto job_of_a = [&](std::stop_token stop) -> Outcome {
    ++runs_of_a;
    while (!stop.stop_requested() && !release.is_open()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (stop.stop_requested()) {
      ++stopped;
      return std::unexpected("stopped");
    }
    return 1;
  };
  auto first = start_to_end(pool, job_of_a, a);
  auto second = start_to_end(pool, job_of_a, a);
  ASSERT_TRUE(eventually([&] { return runs_of_a == 2 && pool.available_permits() == 0; }));
  std::atomic<std::size_t> running_of_a_meanwhile = 0;
  auto of_b = start_to_end(
      pool,
      [&](std::stop_token) -> Outcome {
        running_of_a_meanwhile = pool.running(a);
        return 7;
      },
      b);
  EXPECT_EQ(result_of(of_b), Outcome(7));
  EXPECT_EQ(running_of_a_meanwhile, 1u);
  ASSERT_TRUE(eventually([&] { return runs_of_a == 3 && pool.running(a) == 2; }));
  EXPECT_EQ(stopped, 1);
  release.open();
  EXPECT_EQ(result_of(first), Outcome(1));
  EXPECT_EQ(result_of(second), Outcome(1));
  EXPECT_EQ(pool.available_permits(), 2u);
}

TEST_F(CpuPoolTest, JobOutcomesAndFaultsAndThePermitComesBack) {
  CpuPool pool(1);
  struct Case {
    std::function<Outcome()> job;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {[] { return Outcome(42); }, Outcome(42)},
      {[] { return Outcome(std::unexpected("bad gzip header")); },
       Outcome(std::unexpected("bad gzip header"))},
      {[]() -> Outcome { throw std::out_of_range("index"); },
       Outcome(std::unexpected("the input could not be processed (malformed)"))},
      {[]() -> Outcome { throw 7; },
       Outcome(std::unexpected("the input could not be processed (malformed)"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_of(start(pool, c.job)), c.expected);
    EXPECT_EQ(pool.available_permits(), 1u);
  }
}

TEST_F(CpuPoolTest, CancellingTheCallerReturnsThePermitWhileTheJobRunsOn) {
  CpuPool pool(1);
  Gate job_started;
  Gate release;
  std::atomic<bool> job_done = false;
  asio::cancellation_signal cancel;
  auto cancelled = start(
      pool,
      [&]() -> Outcome {
        job_started.open();
        release.wait();
        job_done = true;
        return 1;
      },
      &cancel);
  ASSERT_TRUE(job_started.wait());
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto outcome = result_of(cancelled);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
  EXPECT_FALSE(job_done);
  EXPECT_EQ(pool.available_permits(), 1u);

  // The freed permit is usable while the abandoned job still runs.
  EXPECT_EQ(result_of(start(pool, [] { return Outcome(2); })), Outcome(2));
  EXPECT_FALSE(job_done);
  release.open();
  EXPECT_TRUE(eventually([&] { return job_done.load(); }));
  EXPECT_EQ(pool.available_permits(), 1u);
}

// A job run to its end keeps its permit after its caller is cancelled, until it returns: the
// caller resumes at once and the job is asked to stop. A job that stops when asked gives the
// permit back as it ends; one that works on holds it meanwhile, and the next job waits for it.
TEST_F(CpuPoolTest, ACancelledCallersJobRunToItsEndHoldsThePermitUntilItEnds) {
  for (const bool honours_stop : {true, false}) {
    SCOPED_TRACE(honours_stop ? "the job stops when asked" : "the job works on");
    CpuPool pool(1);
    Gate job_started;
    Gate release;
    std::atomic<bool> asked_to_stop = false;
    std::atomic<bool> job_done = false;
    asio::cancellation_signal cancel;
    auto cancelled = std::make_shared<std::optional<Outcome>>();
    auto task = [&, cancelled]() -> asio::awaitable<void> {
      *cancelled = co_await pool.run_to_end(corvane::Owner::node(), [&](std::stop_token stop) {
        job_started.open();
        while (!(honours_stop && stop.stop_requested()) && !release.is_open()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        asked_to_stop = stop.stop_requested();
        job_done = true;
        return Outcome(1);
      });
    };
    asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ASSERT_TRUE(job_started.wait());
    asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto outcome = result_of(cancelled);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, Outcome(std::unexpected("worker task failed: task was cancelled")));
    if (honours_stop) {
      EXPECT_TRUE(eventually([&] { return pool.available_permits() == 1; }));
      EXPECT_TRUE(job_done);
    } else {
      EXPECT_FALSE(job_done);
      EXPECT_EQ(pool.available_permits(), 0u);
      auto next = std::make_shared<std::optional<Outcome>>();
      asio::co_spawn(
          io_,
          [&pool, next]() -> asio::awaitable<void> {
            *next = co_await pool.run_to_end(corvane::Owner::node(),
                                             [](std::stop_token) { return Outcome(2); });
          },
          asio::detached);
      ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));
      release.open();
      EXPECT_EQ(result_of(next), Outcome(2));
      EXPECT_TRUE(job_done);
    }
    EXPECT_TRUE(asked_to_stop);
    EXPECT_TRUE(eventually([&] { return pool.available_permits() == 1; }));
  }
}

TEST_F(CpuPoolTest, ClosedPoolRefusesWaitingAndNewJobs) {
  CpuPool pool(1);
  Gate release;
  auto running = start(pool, [&] {
    release.wait();
    return Outcome(1);
  });
  auto waiting = start(pool, [] { return Outcome(2); });
  ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));
  pool.close();
  auto late = start(pool, [] { return Outcome(3); });
  const Outcome refused = std::unexpected("the server is shutting down");
  EXPECT_EQ(result_of(waiting), refused);
  EXPECT_EQ(result_of(late), refused);
  release.open();  // a job already running finishes normally
  EXPECT_EQ(result_of(running), Outcome(1));
}

TEST_F(CpuPoolTest, BlockingTaskThatCannotRunIsAWorkerFailure) {
  CpuPool pool(1);
  corvane::core::blocking_pool_for(io_).shutdown();
  EXPECT_EQ(result_of(start(pool, [] { return Outcome(1); })),
            Outcome(std::unexpected("worker task failed: the blocking pool is shut down")));
  EXPECT_EQ(pool.available_permits(), 1u);
}

}  // namespace
