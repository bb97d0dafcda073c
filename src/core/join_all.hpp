#pragma once
// Runs a list of awaitables concurrently on one executor and waits for every one of them.
//
// Boost 1.81's ranged parallel group reads its range after initiating the last operation; when
// the operations finish first on other threads, the awaiting coroutine resumes, frees the range,
// and the group then reads freed memory (and may signal cancellation to finished operations). So
// the list is joined as a tree of two-way groups, whose launch touches no caller-owned state.
// Cancelling the awaiting coroutine cancels every operation still running.

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::core {

// The outcome of each awaitable, in the order given: its exception, else its result (a
// default-constructed value where it failed).
template <typename T>
struct Joined {
  std::vector<std::exception_ptr> failures;
  std::vector<std::conditional_t<std::is_void_v<T>, std::monostate, T>> results;
};

namespace detail {

template <typename T>
struct JoinSlots {
  std::vector<boost::asio::awaitable<T>> tasks;
  Joined<T> joined;
};

template <typename T>
boost::asio::awaitable<void> join_part(boost::asio::any_io_executor executor, JoinSlots<T>* slots,
                                       std::size_t first, std::size_t count) {
  namespace asio = boost::asio;
  if (count == 1) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(slots->tasks[first]);
      } else {
        slots->joined.results[first] = co_await std::move(slots->tasks[first]);
      }
    } catch (...) {
      slots->joined.failures[first] = std::current_exception();
    }
    co_return;
  }
  const std::size_t half = count / 2;
  auto left = join_part(executor, slots, first, half);
  auto right = join_part(executor, slots, first + half, count - half);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(left), asio::deferred),
      asio::co_spawn(executor, std::move(right), asio::deferred));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, left_failure, right_failure] = co_await std::move(wait);
  (void)order;
  (void)left_failure;   // each part catches its own
  (void)right_failure;
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<Joined<T>> join_all(boost::asio::any_io_executor executor,
                                           std::vector<boost::asio::awaitable<T>> tasks) {
  auto slots = std::make_unique<detail::JoinSlots<T>>();
  const std::size_t count = tasks.size();
  slots->tasks = std::move(tasks);
  slots->joined.failures.resize(count);
  slots->joined.results.resize(count);
  if (count == 1) {
    // One task needs no executor of its own: it runs in the caller's coroutine.
    auto only = detail::join_part(executor, slots.get(), 0, 1);
    co_await std::move(only);
  } else if (count > 1) {
    auto all = detail::join_part(executor, slots.get(), 0, count);
    co_await std::move(all);
  }
  co_return std::move(slots->joined);
}

}  // namespace corvane::core
