#include "core/runtime.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/cpu_pool.hpp"
#include "core/descriptor_reserve.hpp"
#include "core/descriptors.hpp"
#include "core/io_lanes.hpp"
#include "core/isolated_child.hpp"

namespace corvane::core {

namespace asio = boost::asio;

std::size_t worker_threads_for(std::optional<std::string_view> env_value,
                               unsigned logical_processors) {
  if (env_value && !env_value->empty()) {
    std::size_t n = 0;
    const char* first = env_value->data();
    const char* last = first + env_value->size();
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && end == last && n > 0) return n;
  }
  return logical_processors > 0 ? logical_processors : 1;
}

std::size_t default_worker_threads() {
  const char* value = std::getenv("CORVANE_WORKER_THREADS");
  return worker_threads_for(value ? std::optional<std::string_view>(value) : std::nullopt,
                            std::thread::hardware_concurrency());
}

// One lane per worker: an io_context run by that thread alone (concurrency hint 1: handlers it
// posts to itself stay on its private queue, no other thread is woken). The contexts keep their
// locking, since objects of one lane (a pooled connection) may be used from another.
struct Lane : asio::io_context {
  // Its reactor (three descriptors) is made now, not by the first socket or timer placed on the
  // lane: a process short of descriptors fails here, at start, rather than in an accept loop.
  Lane() : asio::io_context(1) { asio::steady_timer make_reactor(*this); }
  using asio::io_context::shutdown;  // the first phase of the runtime's two-phase end
};

struct Runtime::Impl {
  explicit Impl(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      lanes.push_back(std::make_unique<Lane>());
      guards.emplace_back(asio::make_work_guard(*lanes.back()));
    }
    guards.emplace_back(asio::make_work_guard(*background));
  }

  // Every context with a worker of its own: the lanes, then the background context.
  std::vector<Lane*> contexts() const {
    std::vector<Lane*> all;
    for (const auto& lane : lanes) all.push_back(lane.get());
    all.push_back(background.get());
    return all;
  }

  // First members: they outlive the workers and the guards.
  std::vector<std::unique_ptr<Lane>> lanes;
  // Slow work that belongs to no request (core::background_context): not a lane, so that none of
  // it waits in a lane's queue in front of a request.
  std::unique_ptr<Lane> background = std::make_unique<Lane>();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<NativeThread> workers;
  bool shut_down = false;
};

namespace {

// The runtimes alive in the process, so that its end can end each one before static destruction
// (end_runtimes). Never destroyed: a runtime kept in a static leaves it during that destruction.
struct LiveRuntimes {
  std::mutex mutex;
  std::vector<Runtime*> all;
};

LiveRuntimes& live_runtimes() {
  static auto* live = new LiveRuntimes();
  return *live;
}

void run_worker(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler threw: report it and keep serving the other tasks.
      std::fprintf(stderr, "a task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a task failed\n");
    }
  }
}

}  // namespace

RuntimeOptions runtime_options_from_environment() {
  RuntimeOptions options;
  options.worker_threads = default_worker_threads();
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return options;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  const std::size_t workers =
      options.worker_threads > 0 ? options.worker_threads : default_worker_threads();
  // The crypto library is set up before any worker starts. Its clean-up at process exit then comes
  // after that of a runtime created later (one kept in a static), so the state it keeps for each
  // worker thread is freed with the thread instead of being left behind.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(workers);
  } catch (const boost::system::system_error& e) {
    std::string text = std::string("could not set up the worker threads: ") + e.what();
    // Each worker's reactor takes descriptors: a low open-file limit is the usual cause.
    if (out_of_descriptors(e.code())) {
      text += "; the open-file limit (ulimit -n) of " + std::to_string(descriptor_limit()) +
              " is too low for " + std::to_string(workers) +
              " worker threads, whose reactors take three descriptors each: raise ulimit -n, "
              "or set CORVANE_WORKER_THREADS lower";
    }
    return std::unexpected(std::move(text));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("could not set up the worker threads: ") + e.what());
  }
  std::vector<asio::io_context*> lanes;
  for (auto& lane : impl->lanes) lanes.push_back(lane.get());
  install_lanes(lanes, impl->background.get());
  install_blocking_pool(*lanes.front(), options.blocking);
  for (auto* lane : lanes) share_blocking_pool(*lanes.front(), *lane);
  share_blocking_pool(*lanes.front(), *impl->background);
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
  for (auto* lane : runtime->impl_->contexts()) {
    auto thread = NativeThread::start(options.stack_size, [lane] { run_worker(*lane); });
    if (!thread) return std::unexpected("could not start a worker thread: " + thread.error());
    runtime->impl_->workers.push_back(std::move(*thread));
  }
  return runtime;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  auto& live = live_runtimes();
  std::lock_guard lock(live.mutex);
  live.all.push_back(this);
}

Runtime::~Runtime() {
  {
    auto& live = live_runtimes();
    std::lock_guard lock(live.mutex);
    std::erase(live.all, this);
  }
  end();
  impl_.reset();
}

void Runtime::end() {
  stop_workers();
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  // Every lane shuts down (dropping its pending tasks, stopping the shared blocking pool) before
  // any is destroyed: a dropped task of one lane may still hold a socket or timer of another.
  for (auto* context : impl_->contexts()) context->shutdown();
}

void end_runtimes() {
  close_cpu_pool();
  // Readers still working end now: none outlives the server, and none holds up its blocking pool.
  end_isolated_children();
  std::vector<Runtime*> all;
  {
    auto& live = live_runtimes();
    std::lock_guard lock(live.mutex);
    all = live.all;
  }
  // Workers of every runtime stop before any context shuts down: a task of one runtime may hold a
  // socket or timer of another's.
  for (auto* runtime : all) runtime->stop_workers();
  for (auto* runtime : all) runtime->end();
}

void Runtime::stop_workers() {
  impl_->guards.clear();
  for (auto* context : impl_->contexts()) context->stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
}

asio::io_context& Runtime::io_context() { return *impl_->lanes.front(); }

BlockingPool& Runtime::blocking_pool() { return blocking_pool_for(*impl_->lanes.front()); }

std::size_t Runtime::worker_count() const { return impl_->lanes.size(); }

}  // namespace corvane::core
