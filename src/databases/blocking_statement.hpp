#pragma once
// A statement of a blocking driver (SQLite, SQL Server, MongoDB) whose caller may stop waiting
// for it (its time-out, a cancelled run). The job runs on the blocking pool and keeps what it
// uses; when the caller gives up, the statement is interrupted where the client library can do
// that from another thread, and its end is awaited within the grace to learn what it did. The
// call then ends in core::StatementGivenUp. Include it from a driver's .cpp: it pulls in Asio.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/async_semaphore.hpp"
#include "core/run_blocking.hpp"
#include "core/statement_given_up.hpp"

namespace corvane::databases {

class BlockingStatement {
 public:
  BlockingStatement();

  // What the job holds until it ends (or is dropped unrun): its end is the release.
  core::SemaphorePermit job_permit() { return std::move(*permit_); }

  // In the job, before the statement runs: false when the caller gave up first (nothing runs).
  // `interrupt` ends the running statement from another thread until `finish`.
  bool start(std::function<void()> interrupt);
  // In the job, once the client library is done with the statement: what it came to, should
  // its caller have given up.
  void finish(core::GivenUp ended);

  // In the caller, once it stopped waiting: interrupts the statement and awaits its end within
  // the grace. A job that never ran left nothing.
  boost::asio::awaitable<core::GivenUp> give_up();

 private:
  std::mutex mutex_;
  bool given_up_ = false;
  bool started_ = false;
  std::function<void()> interrupt_;
  std::optional<core::GivenUp> ended_;
  core::AsyncSemaphore end_{1};
  std::optional<core::SemaphorePermit> permit_;
};

// Runs `job` (which holds `statement`'s permit and calls its start and finish) on the blocking
// pool. A caller that stops waiting meanwhile has it given up, and the call ends in
// core::StatementGivenUp; otherwise the job's result or why the pool gave none.
template <typename Job>
boost::asio::awaitable<core::BlockingResult<Job>> run_blocking_statement(
    Job job, std::shared_ptr<BlockingStatement> statement) {
  namespace asio = boost::asio;
  std::optional<core::BlockingResult<Job>> ran;
  try {
    auto running = core::run_blocking(std::move(job));
    ran.emplace(co_await std::move(running));
  } catch (const boost::system::system_error& e) {
    // A cancellation that came before the wait began is thrown by it.
    if (e.code() != asio::error::operation_aborted) throw;
  }
  if (ran && (*ran || ran->error().kind != core::TaskError::Kind::Cancelled)) {
    co_return std::move(*ran);
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  if (ran && state.cancelled() == asio::cancellation_type::none) co_return std::move(*ran);
  // The cancellation that came would end the wait for the statement's end: it runs past it.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto giving_up = statement->give_up();
  const core::GivenUp ended = co_await std::move(giving_up);
  co_await asio::this_coro::throw_if_cancelled(throws);
  throw core::StatementGivenUp(ended);
}

}  // namespace corvane::databases
