#pragma once
// One runtime of two workers per test binary, and a helper that runs a coroutine to its end on it.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"

namespace corvane::testing {

inline core::Runtime& test_runtime() {
  static auto instance = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*core::Runtime::create(options));
  }();
  return *instance;
}

template <class T>
T run_on_test_runtime(boost::asio::awaitable<T> task) {
  return core::block_on(test_runtime(), std::move(task));
}

}  // namespace corvane::testing
