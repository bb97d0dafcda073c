#pragma once
// Runs HTTP operations on a shared two-thread I/O context and waits for their outcome. With
// CORVANE_TEST_HTTP_LANE set the context is a lane of one thread instead, as the server's are, so
// plain requests take the plain road: the suite runs once each way.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include "core/io_lanes.hpp"
#include "http_client/http_action.hpp"

namespace corvane::http_client::testing {

class TestRuntime {
 public:
  TestRuntime() : guard_(boost::asio::make_work_guard(ioc_)) {
    const bool lane = on_a_lane();
    if (lane) core::install_lanes({&ioc_});
    for (int i = 0; i < (lane ? 1 : 2); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  static bool on_a_lane() {
    const char* v = std::getenv("CORVANE_TEST_HTTP_LANE");
    return v && *v && std::string_view(v) != "0";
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
