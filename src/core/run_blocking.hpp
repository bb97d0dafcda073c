#pragma once
// Awaitable hand-off of blocking work to the blocking pool of the caller's io_context. The caller
// resumes on its own executor with the job's result. A caller cancelled while the job runs (per
// operation cancellation through its cancellation slot) resumes at once with a TaskError; the job
// runs on to its end and its result is dropped.

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"

namespace corvane::core {

namespace detail {

// Shared between the job, the caller's cancellation handler and the pool: whichever of job
// completion or cancellation comes first takes the handler and completes the caller.
template <typename R, typename Handler>
class BlockingOperation {
 public:
  using Result = std::expected<R, TaskError>;

  explicit BlockingOperation(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(*handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void complete(Result result) {
    std::optional<Handler> handler;
    std::optional<WorkExecutor> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;  // the other side completed the caller already
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    boost::asio::post(*work, [h = std::move(*handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;

  std::mutex mutex_;
  std::optional<Handler> handler_;
  std::optional<WorkExecutor> work_;
};

template <typename R, typename Handler>
struct CompleteOnCancel {
  std::shared_ptr<BlockingOperation<R, Handler>> op;

  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    op->complete(std::unexpected(TaskError{TaskError::Kind::Cancelled, "task was cancelled"}));
  }
};

template <typename F, typename R, typename Handler>
class BlockingTask final : public BlockingJob {
 public:
  BlockingTask(std::shared_ptr<BlockingOperation<R, Handler>> op, F fn)
      : op_(std::move(op)), fn_(std::move(fn)) {}

  void run() noexcept override { op_->complete(invoke()); }
  void reject(TaskError error) noexcept override {
    op_->complete(std::unexpected(std::move(error)));
  }

 private:
  std::expected<R, TaskError> invoke() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        return {};
      } else {
        return fn_();
      }
    } catch (const std::exception& e) {
      return std::unexpected(
          TaskError{TaskError::Kind::Failed, std::string("task failed: ") + e.what()});
    } catch (...) {
      return std::unexpected(TaskError{TaskError::Kind::Failed, "task failed: unknown exception"});
    }
  }

  std::shared_ptr<BlockingOperation<R, Handler>> op_;
  F fn_;
};

}  // namespace detail

template <typename F>
using BlockingResult = std::expected<std::invoke_result_t<std::decay_t<F>&>, TaskError>;

// Runs fn() on `pool`; completes with void(BlockingResult<F>). An exception thrown by fn becomes a
// TaskError of kind Failed.
template <typename F, typename CompletionToken>
auto async_run_blocking(BlockingPool& pool, F&& fn, CompletionToken&& token) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  return boost::asio::async_initiate<CompletionToken, void(BlockingResult<F>)>(
      [&pool](auto handler, Fn job) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<detail::BlockingOperation<R, Handler>>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<detail::CompleteOnCancel<R, Handler>>(op);
        pool.submit(std::make_unique<detail::BlockingTask<Fn, R, Handler>>(op, std::move(job)));
      },
      token, std::forward<F>(fn));
}

// Runs fn() on the blocking pool of the current coroutine's execution context.
//
// With GCC 12, pass a named lambda (or bind the awaitable to a name before co_await): a lambda
// with captures created inside a co_await expression has its captures destroyed twice.
template <typename F>
boost::asio::awaitable<BlockingResult<F>> run_blocking(F fn) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& pool = blocking_pool_for(boost::asio::query(executor, boost::asio::execution::context));
  auto operation = async_run_blocking(pool, std::move(fn), boost::asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace corvane::core
