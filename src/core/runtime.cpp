#include "core/runtime.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>
#include <boost/asio/io_context.hpp>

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

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : io(static_cast<int>(workers)) {}

  asio::io_context io;  // first member: outlives the workers and the guard
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(io)};
  std::vector<NativeThread> workers;
};

namespace {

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

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  const std::size_t workers =
      options.worker_threads > 0 ? options.worker_threads : default_worker_threads();
  // The crypto library is set up before any worker starts. Its clean-up at process exit then comes
  // after that of a runtime created later (one kept in a static), so the state it keeps for each
  // worker thread is freed with the thread instead of being left behind.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  auto impl = std::make_unique<Impl>(workers);
  install_blocking_pool(impl->io, options.blocking);
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
  auto& io = runtime->impl_->io;
  for (std::size_t i = 0; i < workers; ++i) {
    auto thread = NativeThread::start(options.stack_size, [&io] { run_worker(io); });
    if (!thread) return std::unexpected("could not start a worker thread: " + thread.error());
    runtime->impl_->workers.push_back(std::move(*thread));
  }
  return runtime;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  stop_workers();
  impl_.reset();  // the io_context's shutdown stops the blocking pool and drops pending tasks
}

void Runtime::stop_workers() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
}

asio::io_context& Runtime::io_context() { return impl_->io; }

BlockingPool& Runtime::blocking_pool() { return blocking_pool_for(impl_->io); }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

}  // namespace corvane::core
