#pragma once
// Deadlines for awaitables: the operation races a timer and is cancelled (Asio per-operation
// cancellation) when the timer wins. The wrapper completes only once the cancelled operation has
// wound down, so an operation that ignores cancellation is waited for.

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::core {

struct TimedOut {};

// Suspends the calling coroutine for the duration (cancellable: it then throws as timers do).
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(wait);
}

namespace detail {

// co_spawn needs a default-constructible result; an optional gives one for any T.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

}  // namespace detail

// Awaits `op`, or cancels it when `limit` passes first. Exceptions of `op` propagate unless the
// deadline had already passed.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  if constexpr (std::is_void_v<T>) {
    // Each step is named: GCC 12 mishandles temporaries with destructors inside co_await.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred));
    auto race =
        std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, timer_error] = co_await std::move(race);
    (void)timer_error;
    if (order[0] == 1) co_return std::unexpected(TimedOut{});
    if (failure) std::rethrow_exception(failure);
    co_return std::expected<void, TimedOut>{};
  } else {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, detail::as_optional(std::move(op)), asio::deferred),
        timer.async_wait(asio::deferred));
    auto race =
        std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, value, timer_error] = co_await std::move(race);
    (void)timer_error;
    if (order[0] == 1) co_return std::unexpected(TimedOut{});
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

}  // namespace corvane::core
