#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/block_on.hpp"
#include "core/blocking_pool.hpp"
#include "core/io_lanes.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/sync_helpers.hpp"

namespace {

namespace asio = boost::asio;
using corvane::core::BlockingJob;
using corvane::core::BlockingPool;
using corvane::core::Runtime;
using corvane::core::TaskError;
using corvane::testing::eventually;
using corvane::testing::Gate;

// Larger than the usual default of 8 MiB, so that a stack size that is not applied shows.
constexpr std::size_t kStack = 16 * 1024 * 1024;

std::size_t current_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(RuntimeWorkerCount, EnvironmentOverride) {
  struct Case {
    std::optional<std::string_view> env;
    unsigned cpus;
    std::size_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 8, 8}, {"3", 8, 3}, {"0", 8, 8},  {"-2", 8, 8},  {"abc", 8, 8},
      {"4x", 8, 8},         {"", 8, 8},  {" 4", 8, 8}, {"64", 2, 64}, {std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::core::worker_threads_for(c.env, c.cpus), c.expected)
        << (c.env ? std::string(*c.env) : "<unset>") << " / " << c.cpus;
  }
}

struct BlockingProbe {
  std::thread::id worker_before;
  std::thread::id worker_after;
  std::thread::id job_thread;
  std::size_t worker_stack = 0;
  std::size_t job_stack = 0;
  bool worker_free_while_job_ran = false;
};

// With a single worker, a job that waits for the worker to run something else would deadlock if it
// ran on that worker.
TEST(Runtime, BlockingJobsRunOffTheWorkersWithTheStackSizeAsked) {
  auto runtime = Runtime::create(
      {.worker_threads = 1, .stack_size = kStack, .blocking = {.stack_size = kStack}});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  auto& io = (*runtime)->io_context();

  auto probe = corvane::core::block_on(**runtime, [&io]() -> asio::awaitable<BlockingProbe> {
    BlockingProbe p;
    p.worker_before = std::this_thread::get_id();
    p.worker_stack = current_stack_size();
    auto job = co_await corvane::core::run_blocking([&io, &p] {
      Gate worker_ran;
      asio::post(io, [&worker_ran] { worker_ran.open(); });
      p.worker_free_while_job_ran = worker_ran.wait();
      p.job_stack = current_stack_size();
      return std::this_thread::get_id();
    });
    if (job) p.job_thread = *job;
    p.worker_after = std::this_thread::get_id();
    co_return p;
  }());

  EXPECT_TRUE(probe.worker_free_while_job_ran);
  EXPECT_NE(probe.job_thread, std::thread::id());
  EXPECT_NE(probe.job_thread, probe.worker_before);
  EXPECT_EQ(probe.worker_after, probe.worker_before);  // resumed on the caller's executor
  EXPECT_GE(probe.worker_stack, kStack);
  EXPECT_GE(probe.job_stack, kStack);
}

// The background context is none of the lanes and has a thread of its own: a job there that takes
// long holds up no lane, it shares the lanes' blocking pool, and work it spreads goes to the lanes.
// A context of no runtime is its own background.
TEST(Runtime, BackgroundWorkRunsBesideTheLanes) {
  auto runtime = Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  auto& lane = (*runtime)->io_context();
  auto& background = corvane::core::background_context(lane);
  ASSERT_NE(&background, &lane);
  EXPECT_EQ(&corvane::core::background_context(background), &background);
  EXPECT_EQ(&corvane::core::next_lane(background), &lane);

  EXPECT_EQ(&corvane::core::blocking_pool_for(background), &(*runtime)->blocking_pool());

  Gate release, lane_ran, background_ran;
  asio::post(background, [&] {
    release.wait();
    background_ran.open();
  });
  asio::post(lane, [&] { lane_ran.open(); });
  EXPECT_TRUE(lane_ran.wait());
  release.open();
  EXPECT_TRUE(background_ran.wait());

  asio::io_context own;
  EXPECT_EQ(&corvane::core::background_context(own), &own);
}

TEST(Runtime, BlockOnPropagatesTheTaskException) {
  auto runtime = Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  EXPECT_THROW(corvane::core::block_on(**runtime,
                                       []() -> asio::awaitable<int> {
                                         throw std::runtime_error("boom");
                                         co_return 1;
                                       }()),
               std::runtime_error);
  EXPECT_EQ(corvane::core::block_on(**runtime, []() -> asio::awaitable<int> { co_return 7; }()), 7);
}

TEST(RunBlocking, ExceptionInTheJobBecomesATaskError) {
  asio::io_context io;
  std::optional<corvane::core::BlockingResult<int (*)()>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await corvane::core::run_blocking(
            +[]() -> int { throw std::runtime_error("boom"); });
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, TaskError::Kind::Failed);
  EXPECT_EQ(result->error().message, "task failed: boom");
}

// The caller's cancellation completes it at once; the job keeps running to its end.
TEST(RunBlocking, CancelledCallerCompletesWhileTheJobRunsOn) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  Gate release_job;
  std::atomic<bool> job_finished = false;
  std::optional<std::expected<int, TaskError>> result;
  bool job_finished_at_completion = true;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await corvane::core::run_blocking([&] {
          asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
          release_job.wait();
          job_finished = true;
          return 5;
        });
        job_finished_at_completion = job_finished;
        release_job.open();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind, TaskError::Kind::Cancelled);
  EXPECT_FALSE(job_finished_at_completion);
  EXPECT_TRUE(eventually([&] { return job_finished.load(); }));
}

class RecordingJob final : public BlockingJob {
 public:
  RecordingJob(std::atomic<int>& runs, std::atomic<int>& drops, const Gate* gate = nullptr,
               Gate* started = nullptr)
      : runs_(runs), drops_(drops), gate_(gate), started_(started) {}
  ~RecordingJob() override {
    if (!ran_ && !rejected_) ++drops_;
  }
  void run() noexcept override {
    ran_ = true;
    if (started_) started_->open();
    if (gate_) gate_->wait();
    ++runs_;
  }
  void reject(TaskError error) noexcept override {
    rejected_ = true;
    last_rejection = error.message;
  }
  static inline std::string last_rejection;

 private:
  std::atomic<int>& runs_;
  std::atomic<int>& drops_;
  const Gate* gate_;
  Gate* started_;
  bool ran_ = false;
  bool rejected_ = false;
};

TEST(BlockingPool, ThreadLimitAndIdleExit) {
  BlockingPool pool({.max_threads = 2, .keep_alive = std::chrono::milliseconds(20)});
  std::atomic<int> runs = 0;
  std::atomic<int> drops = 0;
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.submit(std::make_unique<RecordingJob>(runs, drops, &gate));
  EXPECT_EQ(pool.thread_count(), 2u);  // the third job waits for a busy thread
  gate.open();
  EXPECT_TRUE(eventually([&] { return runs == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));  // idle threads leave
  pool.submit(std::make_unique<RecordingJob>(runs, drops));           // and come back on demand
  EXPECT_TRUE(eventually([&] { return runs == 4; }));
  EXPECT_EQ(drops, 0);
}

TEST(BlockingPool, ShutdownDropsQueuedJobsWaitsForRunningOnesAndRejectsNewOnes) {
  BlockingPool pool({.max_threads = 1});
  std::atomic<int> runs = 0;
  std::atomic<int> drops = 0;
  Gate gate;
  Gate started;
  pool.submit(std::make_unique<RecordingJob>(runs, drops, &gate, &started));
  ASSERT_TRUE(started.wait());
  pool.submit(std::make_unique<RecordingJob>(runs, drops));
  std::thread stopper([&] { pool.shutdown(); });
  EXPECT_TRUE(eventually([&] { return drops == 1; }));
  EXPECT_EQ(runs, 0);
  gate.open();
  stopper.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pool.thread_count(), 0u);

  pool.submit(std::make_unique<RecordingJob>(runs, drops));
  EXPECT_EQ(RecordingJob::last_rejection, "the blocking pool is shut down");
  EXPECT_EQ(runs, 1);
}

}  // namespace
