#pragma once
// The waiting side of the engine's semaphores (async_semaphore.cpp, owner_semaphore.cpp): a
// queued acquire that is completed later, on its own executor, with a permit or a failure.
// Include it from .cpp files only: it pulls in Asio.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace corvane::core::detail {

// `Base` declares `virtual void complete(Result) = 0` beside the semaphore's own bookkeeping,
// which it is made with from `base`.
template <class Result, class Base, class Handler>
class WaiterFor final : public Base {
 public:
  template <class... BaseArgs>
  explicit WaiterFor(Handler handler, BaseArgs&&... base)
      : Base(std::forward<BaseArgs>(base)...),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Resumes the waiter through its executor, never inline: the caller may have a permit's
  // destructor or a cancellation emit on its stack.
  void complete(Result result) override {
    auto work = std::move(*work_);
    work_.reset();
    boost::asio::post(work, [h = std::move(*handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
    handler_.reset();
  }

 private:
  using Work = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

// A waiter of `handler` (its `Base` made from `base`) whose cancellation calls
// `core->cancel(waiter)`, which must act only on a waiter that is still queued. The slot is
// connected before the caller queues the waiter: once queued it may be granted and resumed on
// another thread at any moment, and the handler may outlive the wait in the slot.
template <class Result, class Base, class Core, class Handler, class... BaseArgs>
std::shared_ptr<Base> cancellable_waiter(const std::shared_ptr<Core>& core, Handler handler,
                                         BaseArgs&&... base) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  std::shared_ptr<Base> waiter = std::make_shared<WaiterFor<Result, Base, Handler>>(
      std::move(handler), std::forward<BaseArgs>(base)...);
  if (slot.is_connected()) {
    slot.assign([core, waiter](boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) core->cancel(waiter);
    });
  }
  return waiter;
}

}  // namespace corvane::core::detail
