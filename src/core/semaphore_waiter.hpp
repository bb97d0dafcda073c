#pragma once
// The waiting side of the engine's semaphores (async_semaphore.cpp, owner_semaphore.cpp): a
// queued acquire that is completed later, on its own executor, with a permit or a failure.
// Include it from .cpp files only: it pulls in Asio.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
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

}  // namespace corvane::core::detail
