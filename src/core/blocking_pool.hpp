#pragma once
// The pool of threads for blocking work: created on demand up to a limit, idle threads leave after
// a keep-alive. Asio-free; the awaitable front end is run_blocking.hpp.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/native_thread.hpp"

namespace boost::asio {
class execution_context;
}

namespace corvane::core {

// Why a blocking task gave no result.
struct TaskError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string message;  // "task was cancelled", "task failed: <what>", ...
};

struct BlockingPoolOptions {
  std::size_t max_threads = 512;
  std::size_t stack_size = kThreadStackSize;
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
};

// One unit of blocking work. The pool calls exactly one of run() (on a pool thread) or reject()
// (the pool could not take it), or destroys it unrun when the pool shuts down with it queued.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
  virtual void reject(TaskError error) noexcept = 0;
};

class BlockingPool {
 public:
  explicit BlockingPool(BlockingPoolOptions options = {});
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::unique_ptr<BlockingJob> job);

  // Drops the queued jobs, refuses new ones and waits for the running ones to finish.
  void shutdown();

  std::size_t thread_count() const;

 private:
  struct State;
  static void thread_loop(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// The pool that belongs to an execution context (an io_context): made with default options on
// first use unless install_blocking_pool set it up before. It shuts down with the context.
BlockingPool& blocking_pool_for(boost::asio::execution_context& context);
void install_blocking_pool(boost::asio::execution_context& context, BlockingPoolOptions options);
// Gives `to` the pool of `from` (the lanes of one runtime share one pool); it shuts down with the
// first of them.
void share_blocking_pool(boost::asio::execution_context& from, boost::asio::execution_context& to);

}  // namespace corvane::core
