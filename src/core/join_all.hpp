#pragma once
// Running awaitables side by side and waiting for them all. Our own join rather than Asio's
// experimental parallel group (or the awaitable operators built on it): in Boost 1.81 the group's
// launch keeps reading its range of operations and the caller's cancellation slot after starting
// them, and an operation finishing on another worker can already have resumed the caller and
// freed both. Here everything the operations and the waiter share lives in one reference-counted
// state that only the operations hold, and the initiation touches nothing of the caller once the
// first operation has started.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::core {

// When a join stops its operations: never (all run to their end), or once the first one finishes
// (the others are cancelled, and still waited for).
enum class JoinPolicy { all, first };

// What an awaitable of T gives back as a value: T itself, or nothing for void.
template <typename T>
using Settled = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The outcome of each awaitable, in the order given: its exception, else its result (a
// default-constructed value where it failed); and the order in which they finished.
template <typename T>
struct Joined {
  std::vector<std::exception_ptr> failures;
  std::vector<Settled<T>> results;
  std::vector<std::size_t> order;
};

namespace detail {

// What one operation gave: its value, or what it threw. The value is optional so that a value
// type without a default (a socket) can be carried too.
template <typename V>
struct Outcome {
  std::exception_ptr failure;
  std::optional<V> value;
};

template <typename T>
struct JoinState {
  using V = Settled<T>;

  JoinState(boost::asio::any_io_executor ex, std::size_t count, JoinPolicy p)
      : executor(std::move(ex)),
        policy(p),
        remaining(count),
        started(count, false),
        signals(std::make_unique<boost::asio::cancellation_signal[]>(count)) {
    result.failures.resize(count);
    result.results.resize(count);
    result.order.reserve(count);
  }

  // Takes the right to send the cancellation, once, when it is wanted. Called under the mutex.
  bool claim_cancel() {
    if (!cancel_wanted || cancel_sent) return false;
    cancel_sent = true;
    return true;
  }

  // Signals the operations that have started, on their executor, which is where their
  // cancellation handlers expect to run. One that has not started yet sees the cancellation when
  // it starts and does not run.
  static void emit(std::shared_ptr<JoinState> state) {
    auto ex = state->executor;
    boost::asio::dispatch(ex, [state = std::move(state)] {
      std::vector<std::size_t> running;
      {
        std::lock_guard lock(state->mutex);
        for (std::size_t i = 0; i < state->started.size(); ++i) {
          if (state->started[i]) running.push_back(i);
        }
      }
      for (auto i : running) state->signals[i].emit(state->cancel_type);
    });
  }

  // Called by an operation's coroutine once it runs: whether the join was cancelled before.
  bool start(std::size_t index) {
    std::lock_guard lock(mutex);
    started[index] = true;
    return cancel_sent;
  }

  void finish(std::size_t index, Outcome<V> outcome, const std::shared_ptr<JoinState>& self) {
    std::move_only_function<void(Joined<T>)> ready;
    Joined<T> all;
    bool cancel = false;
    {
      std::lock_guard lock(mutex);
      result.order.push_back(index);
      result.failures[index] = std::move(outcome.failure);
      if (outcome.value) result.results[index] = std::move(*outcome.value);
      if (policy == JoinPolicy::first && result.order.size() == 1) cancel_wanted = true;
      cancel = claim_cancel();
      if (--remaining == 0) {
        ready = std::move(waiter);
        all = std::move(result);
      }
    }
    if (cancel) emit(self);
    if (ready) ready(std::move(all));
  }

  boost::asio::any_io_executor executor;
  JoinPolicy policy;
  std::mutex mutex;
  std::size_t remaining;
  std::vector<bool> started;
  bool cancel_wanted = false;
  bool cancel_sent = false;
  boost::asio::cancellation_type_t cancel_type = boost::asio::cancellation_type::terminal;
  std::unique_ptr<boost::asio::cancellation_signal[]> signals;
  Joined<T> result;
  // Posts the awaiting coroutine's handler with the result. Only the operations hold the state, so
  // a runtime that stops with a join pending frees the waiter with them.
  std::move_only_function<void(Joined<T>)> waiter;
};

// One operation run under a cancellation that may come before it starts: `start` reports the
// start and tells whether the cancellation came first, in which case the operation does not run
// at all (a co_spawn cancelled before its coroutine runs would throw out of the runtime). It
// never throws, and its cancellation is spent before it ends: co_spawn posts once more after a
// coroutine that never left its thread, and in Boost 1.81 that post throws out of the runtime
// when the coroutine's cancellation state is set.
template <typename T, typename Start>
boost::asio::awaitable<Outcome<Settled<T>>> guarded_operation(Start start,
                                                              boost::asio::awaitable<T> op) {
  Outcome<Settled<T>> outcome;
  if (start()) {
    outcome.failure = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
    co_return outcome;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      outcome.value = co_await std::move(op);
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_return outcome;
}

// The waiter is posted, never run inline: it must not resume inside an operation's completion or
// inside its own initiation.
template <typename Result, typename Handler>
std::move_only_function<void(Result)> posting(Handler handler,
                                              const boost::asio::any_io_executor& fallback) {
  auto ex = boost::asio::get_associated_executor(handler, fallback);
  return [ex = std::move(ex), handler = std::move(handler)](Result result) mutable {
    boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  };
}

// Installed in the waiter's cancellation slot: a cancellation of the join reaches every operation.
template <typename T>
struct JoinCancellation {
  std::weak_ptr<JoinState<T>> state;

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto live = state.lock();
    if (!live) return;
    bool cancel = false;
    {
      std::lock_guard lock(live->mutex);
      if (!live->cancel_wanted) live->cancel_type = type;
      live->cancel_wanted = true;
      cancel = live->claim_cancel();
    }
    if (cancel) JoinState<T>::emit(std::move(live));
  }
};

template <typename T>
boost::asio::awaitable<Joined<T>> join_spawned(boost::asio::any_io_executor executor,
                                               std::vector<boost::asio::awaitable<T>> ops,
                                               JoinPolicy policy) {
  using State = JoinState<T>;
  // The initiation runs once the awaiting coroutine is suspended. An operation may finish on
  // another worker and resume it before the initiation returns, so everything used after the
  // first start lives on this stack or in the state.
  auto initiate = [](auto handler, boost::asio::any_io_executor executor,
                     std::vector<boost::asio::awaitable<T>> ops, JoinPolicy policy) {
    auto state = std::make_shared<State>(executor, ops.size(), policy);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<JoinCancellation<T>>(JoinCancellation<T>{state});
    }
    state->waiter = posting<Joined<T>>(std::move(handler), executor);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      auto done = [state, i](std::exception_ptr failure, Outcome<Settled<T>> outcome) {
        if (failure) outcome.failure = std::move(failure);
        state->finish(i, std::move(outcome), state);
      };
      auto start = [state, i] { return state->start(i); };
      boost::asio::co_spawn(executor, guarded_operation(start, std::move(ops[i])),
                            boost::asio::bind_cancellation_slot(
                                state->signals[i].slot(),
                                boost::asio::bind_executor(executor, std::move(done))));
    }
  };
  auto waiting = boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                             void(Joined<T>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(executor), std::move(ops),
      policy);
  co_return co_await std::move(waiting);
}

}  // namespace detail

// Runs every operation on `executor` (give a strand when they are cancelled, so that the
// cancellation reaches each where it runs) and completes once all of them have finished. A
// cancellation of the awaiting coroutine is passed on to every operation. One operation alone
// runs in the awaiting coroutine itself.
template <typename T>
boost::asio::awaitable<Joined<T>> join_all(boost::asio::any_io_executor executor,
                                           std::vector<boost::asio::awaitable<T>> ops,
                                           JoinPolicy policy = JoinPolicy::all) {
  if (ops.size() > 1) {
    auto joining = detail::join_spawned(std::move(executor), std::move(ops), policy);
    co_return co_await std::move(joining);
  }
  Joined<T> joined;
  joined.failures.resize(ops.size());
  joined.results.resize(ops.size());
  if (ops.empty()) co_return joined;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(ops[0]);
    } else {
      joined.results[0] = co_await std::move(ops[0]);
    }
  } catch (...) {
    joined.failures[0] = std::current_exception();
  }
  joined.order.push_back(0);
  co_return joined;
}

}  // namespace corvane::core
