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
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/join.hpp"

namespace corvane::core {

struct TimedOut {};

namespace detail {

// What one side of the race gives back: the operation's value (nothing for void), or nothing for
// the timer.
template <typename T>
using RaceValue = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <typename T>
boost::asio::awaitable<RaceValue<T>> settled(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

template <typename T>
boost::asio::awaitable<RaceValue<T>> expired(boost::asio::steady_timer& timer) {
  boost::system::error_code ignored;
  auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  co_await std::move(wait);
  co_return std::nullopt;
}

}  // namespace detail

// Awaits `op`, or cancels it when `limit` passes first. Exceptions of `op` propagate unless the
// deadline had already passed. Both sides run on one strand, so the cancellation never meets the
// operation running on another thread.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  asio::steady_timer timer(strand, limit);
  std::vector<asio::awaitable<detail::RaceValue<T>>> sides;
  sides.push_back(detail::settled(std::move(op)));
  sides.push_back(detail::expired<T>(timer));
  auto race = join(strand, std::move(sides), JoinPolicy::first);
  auto raced = co_await std::move(race);
  if (raced.order[0] == 1) co_return std::unexpected(TimedOut{});
  if (raced.failures[0]) std::rethrow_exception(raced.failures[0]);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*raced.values[0]);
  }
}

}  // namespace corvane::core
