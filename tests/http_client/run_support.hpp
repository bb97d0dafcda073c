#pragma once
// Runs HTTP operations on a shared two-thread I/O context and waits for their outcome.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "http_client/http_action.hpp"

namespace corvane::http_client::testing {

class TestRuntime {
 public:
  TestRuntime() : guard_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TestRuntime() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(ioc_, std::move(op), [&promise](std::exception_ptr e, T value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value));
    });
    return future.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline TestRuntime& runtime() {
  static auto* instance = new TestRuntime();  // lives as long as the test process
  return *instance;
}

inline HttpOutcome call(config::HttpRequest request, HttpCall c = {}) {
  return runtime().run(paginate_http(std::move(request), std::move(c)));
}

inline config::HttpRequest get(std::string url) {
  config::HttpRequest r{};
  r.url = std::move(url);
  return r;
}

}  // namespace corvane::http_client::testing
