#pragma once
// Runs one coroutine to completion on the runtime's workers while the calling thread waits.

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io_lanes.hpp"
#include "core/runtime.hpp"

namespace corvane::core {

namespace detail {

template <typename T>
boost::asio::awaitable<void> fulfil(std::promise<T>& promise, boost::asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

// Returns the task's result or rethrows its exception. Must not be called from a worker thread.
template <typename T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> promise;
  auto result = promise.get_future();
  boost::asio::co_spawn(next_lane(runtime.io_context()), detail::fulfil(promise, std::move(task)),
                        boost::asio::detached);
  return result.get();
}

}  // namespace corvane::core
