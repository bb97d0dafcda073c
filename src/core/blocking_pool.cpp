#include "core/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <openssl/crypto.h>

namespace corvane::core {

struct BlockingPool::State {
  explicit State(BlockingPoolOptions o) : options(o) {}

  const BlockingPoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::unique_ptr<BlockingJob>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work, including ones woken but not yet running
  bool shut_down = false;
};

void BlockingPool::thread_loop(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->queue.empty()) {
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();  // the job's captures die off the lock as well
      lock.lock();
      continue;
    }
    if (!s->shut_down) {
      ++s->idle;
      const bool woken = s->work_ready.wait_for(
          lock, s->options.keep_alive, [&] { return !s->queue.empty() || s->shut_down; });
      --s->idle;
      if (woken) continue;
    }
    // Shut down, or idle for the whole keep-alive: the thread leaves. It is detached, so a
    // shutdown that waits for it, and the process end, may come before its thread-exit handlers
    // run. The crypto library's state for this thread (random generators, error queue: jobs such
    // as SSH sessions create it) is freed now, while the thread still counts, instead of by a
    // handler that the library's own clean-up at process exit may already have removed.
    lock.unlock();
    OPENSSL_thread_stop();
    lock.lock();
    // A job queued meanwhile may count on this thread (the pool at its thread limit).
    if (s->queue.empty() || s->shut_down) break;
  }
  if (--s->threads == 0) s->all_exited.notify_all();
}

BlockingPool::BlockingPool(BlockingPoolOptions options)
    : state_(std::make_shared<State>(options)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.shut_down) {
    lock.unlock();
    job->reject({TaskError::Kind::Cancelled, "the blocking pool is shut down"});
    return;
  }
  s.queue.push_back(std::move(job));
  if (s.idle >= s.queue.size()) {
    s.work_ready.notify_one();
    return;
  }
  if (s.threads >= s.options.max_threads) return;  // a busy thread takes it when done
  ++s.threads;
  auto started =
      NativeThread::start(s.options.stack_size, [state = state_] { thread_loop(state); });
  if (started) {
    started->detach();
    return;
  }
  --s.threads;
  if (s.threads > 0) return;  // the threads there are will get to it
  auto rejected = std::move(s.queue.back());
  s.queue.pop_back();
  lock.unlock();
  rejected->reject(
      {TaskError::Kind::Failed, "could not start a blocking thread: " + started.error()});
}

void BlockingPool::shutdown() {
  auto& s = *state_;
  std::deque<std::unique_ptr<BlockingJob>> dropped;
  {
    std::unique_lock lock(s.mutex);
    s.shut_down = true;
    dropped.swap(s.queue);
    s.work_ready.notify_all();
  }
  dropped.clear();  // their callers are gone with the shutting-down context
  std::unique_lock lock(s.mutex);
  s.all_exited.wait(lock, [&] { return s.threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {

class BlockingPoolService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline boost::asio::execution_context::id id;

  explicit BlockingPoolService(boost::asio::execution_context& context,
                               BlockingPoolOptions options = {})
      : service(context), pool(std::make_shared<BlockingPool>(options)) {}
  BlockingPoolService(boost::asio::execution_context& context, std::shared_ptr<BlockingPool> shared)
      : service(context), pool(std::move(shared)) {}

  const std::shared_ptr<BlockingPool> pool;

 private:
  void shutdown() override { pool->shutdown(); }
};

}  // namespace

BlockingPool& blocking_pool_for(boost::asio::execution_context& context) {
  return *boost::asio::use_service<BlockingPoolService>(context).pool;
}

void install_blocking_pool(boost::asio::execution_context& context, BlockingPoolOptions options) {
  if (boost::asio::has_service<BlockingPoolService>(context)) return;
  boost::asio::make_service<BlockingPoolService>(context, options);
}

void share_blocking_pool(boost::asio::execution_context& from, boost::asio::execution_context& to) {
  if (boost::asio::has_service<BlockingPoolService>(to)) return;
  boost::asio::make_service<BlockingPoolService>(
      to, boost::asio::use_service<BlockingPoolService>(from).pool);
}

}  // namespace corvane::core
