#pragma once
// Running awaitables side by side and waiting for them all. Our own join rather than Asio's
// experimental parallel group: in Boost 1.81 the group's launch keeps reading its range of
// operations and the caller's cancellation slot after starting them, and an operation finishing
// on another worker can already have resumed the caller and freed both. Here everything the
// operations and the waiter share lives in one reference-counted state that only the operations
// hold, and the initiation touches nothing of the caller once the first operation has started.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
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
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane::core {

// When a join stops its operations: never (all run to their end), or once the first one finishes
// (the others are cancelled, and still waited for).
enum class JoinPolicy { all, first };

template <typename T>
struct Joined {
  std::vector<std::size_t> order;            // indexes in the order the operations finished
  std::vector<std::exception_ptr> failures;  // by index; empty where the operation returned
  std::vector<T> values;                     // by index; default values where it threw
};

namespace detail {

// What one operation gave: its value, or what it threw.
template <typename T>
struct Outcome {
  std::exception_ptr failure;
  T value{};
};

template <typename T>
struct JoinState {
  JoinState(boost::asio::any_io_executor ex, std::size_t count, JoinPolicy p)
      : executor(std::move(ex)),
        policy(p),
        remaining(count),
        started(count, false),
        signals(std::make_unique<boost::asio::cancellation_signal[]>(count)) {
    result.failures.resize(count);
    result.values.resize(count);
    result.order.reserve(count);
  }

  // Takes the right to send the cancellation, once, when it is wanted. Called under the mutex.
  bool claim_cancel() {
    if (!cancel_wanted || cancel_sent) return false;
    cancel_sent = true;
    return true;
  }

  // Signals the operations that have started, on their executor, which is where their
  // cancellation handlers expect to run. One that has not started yet is signalled by itself when
  // it does: a co_spawn cancelled before its coroutine runs throws out of the runtime.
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

  void finish(std::size_t index, std::exception_ptr failure, T value,
              const std::shared_ptr<JoinState>& self) {
    std::move_only_function<void(Joined<T>)> ready;
    Joined<T> all;
    bool cancel = false;
    {
      std::lock_guard lock(mutex);
      result.order.push_back(index);
      result.failures[index] = std::move(failure);
      result.values[index] = std::move(value);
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
boost::asio::awaitable<Outcome<T>> guarded_operation(Start start, boost::asio::awaitable<T> op) {
  Outcome<T> outcome;
  if (start()) {
    outcome.failure = std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
    co_return outcome;
  }
  try {
    outcome.value = co_await std::move(op);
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

}  // namespace detail

// A void operation as one of a join's: true once it has run to its end.
inline boost::asio::awaitable<bool> completed(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// Runs every operation on `executor` and completes once all of them have finished, with their
// values and exceptions by index. A cancellation of the awaiting coroutine is passed on to every
// operation. Cancellation reaches an operation from the executor's threads: give a strand when
// the operations are cancelled. T must be default-constructible.
template <typename T>
boost::asio::awaitable<Joined<T>> join(boost::asio::any_io_executor executor,
                                       std::vector<boost::asio::awaitable<T>> ops,
                                       JoinPolicy policy = JoinPolicy::all) {
  using State = detail::JoinState<T>;
  // The initiation runs once the awaiting coroutine is suspended. An operation may finish on
  // another worker and resume it before the initiation returns, so everything used after the
  // first start lives on this stack or in the state.
  auto initiate = [](auto handler, boost::asio::any_io_executor executor,
                     std::vector<boost::asio::awaitable<T>> ops, JoinPolicy policy) {
    auto state = std::make_shared<State>(executor, ops.size(), policy);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::JoinCancellation<T>>(detail::JoinCancellation<T>{state});
    }
    auto resume = detail::posting<Joined<T>>(std::move(handler), executor);
    if (ops.empty()) {
      resume(Joined<T>{});
      return;
    }
    state->waiter = std::move(resume);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      auto done = [state, i](std::exception_ptr failure, detail::Outcome<T> outcome) {
        state->finish(i, failure ? failure : std::move(outcome.failure), std::move(outcome.value),
                      state);
      };
      auto start = [state, i] { return state->start(i); };
      boost::asio::co_spawn(executor, detail::guarded_operation(start, std::move(ops[i])),
                            boost::asio::bind_cancellation_slot(
                                state->signals[i].slot(),
                                boost::asio::bind_executor(executor, std::move(done))));
    }
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Joined<T>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(executor), std::move(ops),
      policy);
}

}  // namespace corvane::core
