#pragma once
// Runs one resolution to its end on a small runtime shared by the tests of this folder.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"

namespace corvane::templates::testing {

inline core::Runtime& test_runtime() {
  static std::unique_ptr<core::Runtime> runtime = [] {
    core::RuntimeOptions options;
    options.worker_threads = 2;
    return std::move(*core::Runtime::create(options));
  }();
  return *runtime;
}

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return core::block_on(test_runtime(), std::move(task));
}

}  // namespace corvane::templates::testing
