#pragma once
// Deadlines for the many short operations of one lane (an action of a run, say): the operation
// runs on the caller's executor and its deadline joins the lane's list, which one timer per lane
// sweeps. Nothing per operation touches the reactor: no timer, no strand, no lock. The semantics
// are those of `with_timeout`: at the deadline the operation is cancelled (terminal) and waited
// for, and reported as timed out; a cancellation of the caller reaches the operation; its
// exceptions propagate unless the deadline had passed. Off a lane (a context more threads may
// run) it is `with_timeout` itself.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/join_all.hpp"
#include "core/timeout.hpp"

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace corvane::core {

namespace detail {

class LaneDeadlines;

// One operation's place in its lane's deadline list; `expire` is called once, on the lane, when
// the deadline passes while it is listed.
struct LaneDeadline {
  std::chrono::steady_clock::time_point at;
  LaneDeadline* prev = nullptr;
  LaneDeadline* next = nullptr;
  std::size_t queue = 0;
  bool listed = false;
  void* owner = nullptr;
  void (*expire)(void* owner) = nullptr;
};

// The deadline list of the lane `context` is, or null when it is no lane.
LaneDeadlines* lane_deadlines(boost::asio::execution_context& context);
// Lists `entry` to expire `limit` from now (a limit past the clock's range never expires).
void add_deadline(LaneDeadlines& list, LaneDeadline& entry, std::chrono::milliseconds limit);
void remove_deadline(LaneDeadlines& list, LaneDeadline& entry);
// `limit` as a steady-clock duration, held at the clock's range.
std::chrono::steady_clock::duration clamped_limit(std::chrono::milliseconds limit);

// The state an operation on a lane shares with its deadline. Everything runs on the lane's one
// thread; a cancellation from elsewhere is dispatched there first.
template <typename V>
struct LaneWait : std::enable_shared_from_this<LaneWait<V>> {
  struct Result {
    bool expired = false;
    Outcome<V> outcome;
  };

  LaneWait(LaneDeadlines& l, boost::asio::any_io_executor ex) : list(l), executor(std::move(ex)) {
    deadline.owner = this;
    deadline.expire = [](void* owner) {
      auto& self = *static_cast<LaneWait*>(owner);
      auto keep = self.shared_from_this();
      self.expired = true;
      self.cancel(boost::asio::cancellation_type::terminal);
    };
  }
  LaneWait(const LaneWait&) = delete;
  LaneWait& operator=(const LaneWait&) = delete;
  ~LaneWait() {
    if (deadline.listed) remove_deadline(list, deadline);
  }

  // Whether the operation is to run no more (cancelled before it started).
  bool start() {
    started = true;
    return expired || cancelled;
  }

  // Cancels the running operation once.
  void cancel(boost::asio::cancellation_type_t type) {
    if (finished || cancel_sent) return;
    cancelled = true;
    if (!started) return;
    cancel_sent = true;
    signal.emit(type);
  }

  LaneDeadline deadline;
  LaneDeadlines& list;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal signal;
  bool started = false;
  bool expired = false;
  bool cancelled = false;
  bool cancel_sent = false;
  bool finished = false;
  std::move_only_function<void(Result)> waiter;
};

template <typename V>
struct LaneWaitCancellation {
  std::weak_ptr<LaneWait<V>> state;

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto live = state.lock();
    if (!live) return;
    auto ex = live->executor;
    boost::asio::dispatch(ex, [live = std::move(live), type] { live->cancel(type); });
  }
};

}  // namespace detail

// Awaits `op`, or cancels it when `limit` passes first (see the top of this file).
template <typename T>
boost::asio::awaitable<std::expected<T, TimedOut>> with_lane_timeout(
    boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using V = Settled<T>;
  using State = detail::LaneWait<V>;
  auto caller = co_await asio::this_coro::executor;
  auto* list = detail::lane_deadlines(asio::query(caller, asio::execution::context));
  if (!list) {
    auto timed = with_timeout(std::move(op), detail::clamped_limit(limit));
    co_return co_await std::move(timed);
  }
  auto initiate = [](auto handler, detail::LaneDeadlines* list, asio::any_io_executor executor,
                     std::chrono::milliseconds limit, asio::awaitable<T> op) {
    auto state = std::make_shared<State>(*list, executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::LaneWaitCancellation<V>>(
          detail::LaneWaitCancellation<V>{state});
    }
    state->waiter = detail::posting<typename State::Result>(std::move(handler), executor);
    detail::add_deadline(*list, state->deadline, limit);
    auto done = [state](std::exception_ptr failure, detail::Outcome<V> outcome) {
      state->finished = true;
      if (state->deadline.listed) detail::remove_deadline(state->list, state->deadline);
      typename State::Result result;
      result.expired = state->expired;
      if (failure) outcome.failure = failure;
      result.outcome = std::move(outcome);
      auto waiter = std::move(state->waiter);
      waiter(std::move(result));
    };
    auto start = [state] { return state->start(); };
    asio::co_spawn(executor, detail::guarded_operation(start, std::move(op)),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                asio::bind_executor(executor, std::move(done))));
  };
  auto waiting =
      asio::async_initiate<decltype(asio::use_awaitable), void(typename State::Result)>(
          std::move(initiate), asio::use_awaitable, list, caller, limit, std::move(op));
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
