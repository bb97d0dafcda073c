#pragma once
// Deadlines for awaitables: the operation races a timer and is cancelled (Asio per-operation
// cancellation) when the timer wins. The wrapper completes only once the cancelled operation has
// wound down, so an operation that ignores cancellation is waited for.

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/join_all.hpp"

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


// One operation against its deadline, all on one strand: the timer's handler and the operation's
// completion never meet, and cancellation reaches the operation where it runs. Only the
// operation and the timer hold the state.
template <typename V>
struct Deadline {
  struct Result {
    bool expired = false;
    Outcome<V> outcome;
  };

  Deadline(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration limit)
      : executor(std::move(ex)), timer(executor, limit) {}

  // Whether the operation is to run no more (cancelled before it started).
  bool start() {
    std::lock_guard lock(mutex);
    started = true;
    return expired || cancelled;
  }

  // Cancels the running operation once, from the strand.
  void cancel(boost::asio::cancellation_type_t type) {
    bool emit = false;
    {
      std::lock_guard lock(mutex);
      if (finished || cancel_sent) return;
      cancelled = true;
      emit = started;
      cancel_sent = started;
    }
    if (emit) signal.emit(type);
  }

  boost::asio::any_io_executor executor;
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal signal;
  std::mutex mutex;
  bool started = false;
  bool expired = false;
  bool cancelled = false;
  bool cancel_sent = false;
  bool finished = false;
  std::move_only_function<void(Result)> waiter;
};

// Installed in the waiter's cancellation slot: a cancellation of the wrapper reaches the
// operation, on its strand.
template <typename V>
struct DeadlineCancellation {
  std::weak_ptr<Deadline<V>> state;

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto live = state.lock();
    if (!live) return;
    auto ex = live->executor;
    boost::asio::dispatch(ex, [live = std::move(live), type] { live->cancel(type); });
  }
};

// The strand the operation and its timer share: the caller's when it runs on one, else a new one.
inline boost::asio::any_io_executor deadline_strand(const boost::asio::any_io_executor& ex) {
  if (ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return ex;
  return boost::asio::make_strand(ex);
}

}  // namespace detail

// Awaits `op`, or cancels it when `limit` passes first. Exceptions of `op` propagate unless the
// deadline had already passed.
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  using V = Settled<T>;
  using State = detail::Deadline<V>;
  auto caller = co_await asio::this_coro::executor;
  // Only the timer and the operation hold the state; the initiation touches nothing of the caller
  // once the operation has started (it may finish and resume the caller on another worker).
  auto initiate = [](auto handler, asio::any_io_executor strand,
                     std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    auto state = std::make_shared<State>(strand, limit);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::DeadlineCancellation<V>>(
          detail::DeadlineCancellation<V>{state});
    }
    state->waiter = detail::posting<typename State::Result>(std::move(handler), strand);
    state->timer.async_wait(asio::bind_executor(strand, [state](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(state->mutex);
        if (state->finished) return;
        state->expired = true;
      }
      state->cancel(asio::cancellation_type::terminal);
    }));
    auto done = [state](std::exception_ptr failure, detail::Outcome<V> outcome) {
      typename State::Result result;
      {
        std::lock_guard lock(state->mutex);
        state->finished = true;
        result.expired = state->expired;
      }
      state->timer.cancel();
      if (failure) outcome.failure = failure;
      result.outcome = std::move(outcome);
      auto waiter = std::move(state->waiter);
      waiter(std::move(result));
    };
    auto start = [state] { return state->start(); };
    asio::co_spawn(strand, detail::guarded_operation(start, std::move(op)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                asio::bind_executor(strand, std::move(done))));
  };
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable),
                                      void(typename State::Result)>(
      std::move(initiate), asio::use_awaitable, detail::deadline_strand(caller), limit,
      std::move(op));
  auto result = co_await std::move(waiting);
  if (result.expired) co_return std::unexpected(TimedOut{});
  if (result.outcome.failure) std::rethrow_exception(result.outcome.failure);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*result.outcome.value);
  }
}

}  // namespace corvane::core
