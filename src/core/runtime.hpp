#pragma once
// The asynchronous runtime: worker threads (8 MiB stacks), each running an io_context of its own
// (a lane, io_lanes.hpp), with one blocking pool attached to every lane. Code that awaits includes block_on.hpp / run_blocking.hpp;
// this header stays free of Asio.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_pool.hpp"
#include "core/native_thread.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::core {

struct RuntimeOptions {
  std::size_t worker_threads = 0;  // 0: default_worker_threads()
  std::size_t stack_size = kThreadStackSize;
  BlockingPoolOptions blocking;
};

// The worker count for a CORVANE_WORKER_THREADS value: a positive decimal number overrides the
// logical processor count (itself at least 1).
std::size_t worker_threads_for(std::optional<std::string_view> env_value,
                               unsigned logical_processors);
std::size_t default_worker_threads();

// What a runtime reads of the environment, read now: its worker count (CORVANE_WORKER_THREADS),
// and the crypto library's configuration, loaded. A program that settles its environment before
// it builds its runtime reads these first, so that the runtime is built from the environment
// the process was started with.
RuntimeOptions runtime_options_from_environment();

class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

  // Ends the runtime (end()) and frees it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first lane. Work spread over the lanes (connections, block_on) takes core::next_lane
  // of it.
  boost::asio::io_context& io_context();
  BlockingPool& blocking_pool();
  std::size_t worker_count() const;

  // Stops the workers, then shuts every context down: pending tasks are dropped and their frames
  // destroyed, and running blocking jobs are waited for. Nothing of the runtime runs afterwards;
  // a second call does nothing.
  void end();

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  void stop_workers();
  std::unique_ptr<Impl> impl_;
  friend void end_runtimes();
};

// Ends every runtime the process still has (after closing the CPU pool to waiting jobs), all
// workers first, then every context: the end of a process calls it before `main` returns, so that
// no task, frame or blocking job of a runtime kept in a static runs or is destroyed while the
// other statics are being destroyed.
void end_runtimes();

}  // namespace corvane::core
