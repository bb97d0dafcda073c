#pragma once
// The CPU pool: CPU-bound jobs (compression, the script engine) take one of a
// fixed number of process-wide permits and run on the blocking pool, off the async workers. The
// permits go round the owners whose jobs wait (core::OwnerSemaphore): a permit that comes free
// goes to the waiting owner running the fewest jobs, so one owner's queue of jobs never stands
// in front of another owner's next job; with one owner the jobs run in arrival order.

#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/owner.hpp"
#include "core/owner_semaphore.hpp"
#include "core/run_blocking.hpp"

namespace corvane::core {

inline constexpr const char* kCpuPoolShuttingDown = "the server is shutting down";
inline constexpr const char* kCpuJobMalformed = "the input could not be processed (malformed)";

// max(1, logical processors / 2); 0 (unknown) counts as one processor.
std::size_t cpu_pool_permits(unsigned logical_processors);

namespace detail {
template <typename>
struct is_cpu_job_result : std::false_type {};
template <typename T>
struct is_cpu_job_result<std::expected<T, std::string>> : std::true_type {};

// Libraries parsing untrusted input may throw anything on malformed data.
template <typename Result, typename Job, typename... Args>
Result guarded_job(Job& job, Args&&... args) {
  try {
    return job(std::forward<Args>(args)...);
  } catch (...) {
    return std::unexpected(std::string(kCpuJobMalformed));
  }
}

// Asks the job to stop when the caller leaves, however it leaves; a job that has returned
// already is not asked anything.
struct StopOnLeave {
  std::stop_source source;
  StopOnLeave() = default;
  StopOnLeave(const StopOnLeave&) = delete;
  StopOnLeave& operator=(const StopOnLeave&) = delete;
  ~StopOnLeave() { source.request_stop(); }
};
}  // namespace detail

class CpuPool {
 public:
  // Every owner may take every permit while no other owner's job waits.
  explicit CpuPool(std::size_t permits) : semaphore_(permits, permits) {}
  // An owner other than the node holds at most `share` permits at once.
  CpuPool(std::size_t permits, std::size_t share) : semaphore_(permits, share) {}
  // The permits shared evenly among the owners whose jobs run or wait (OwnerSemaphore's even
  // shares): a job run to its end (run_to_end) of an owner holding the most gives way to another
  // owner's job that waits under its even share.
  CpuPool(std::size_t permits, EvenShares) : semaphore_(permits, even_shares) {}

  // Runs job() (which returns std::expected<T, std::string> and owns all its inputs) on the
  // blocking pool of the caller's io_context while holding one of the owner's permits. The permit
  // is returned as soon as the result is in, or at once when the caller is cancelled while the
  // job runs (the job then runs on and its result is dropped).
  template <typename Job>
  auto run(Owner owner, Job job) -> boost::asio::awaitable<std::invoke_result_t<Job&>> {
    using Result = std::invoke_result_t<Job&>;
    static_assert(detail::is_cpu_job_result<Result>::value,
                  "a CPU job returns std::expected<T, std::string>");
    auto permit = co_await take_permit(std::move(owner));
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    auto guarded = [job = std::move(job)]() mutable -> Result {
      return detail::guarded_job<Result>(job);
    };
    // A named awaitable: GCC 12 destroys lambda captures made inside a co_await expression twice.
    auto blocking = run_blocking(std::move(guarded));
    auto outcome = co_await std::move(blocking);
    permit->release();
    if (!outcome) co_return std::unexpected("worker task failed: " + outcome.error().message);
    co_return std::move(*outcome);
  }

  // As run(), for a job that can be told to stop: job(std::stop_token). The permit is held until
  // the job has returned, whatever becomes of the caller, so that no more jobs run than there are
  // permits. A caller cancelled while its job runs resumes at once, as with run(), and asks the
  // job to stop (a job that starts a process ends it and reaps it); the permit comes back when
  // the job returns. A caller that leaves without being resumed asks the same. Under even shares
  // a job asked to give way to another owner's is told to stop the same way; one that fails
  // then runs again from its start at its owner's next turn, first among its owner's jobs (so the
  // job is called once for each turn).
  template <typename Job>
  auto run_to_end(Owner owner, Job job)
      -> boost::asio::awaitable<std::invoke_result_t<Job&, std::stop_token>> {
    using Result = std::invoke_result_t<Job&, std::stop_token>;
    static_assert(detail::is_cpu_job_result<Result>::value,
                  "a CPU job returns std::expected<T, std::string>");
    auto shared = std::make_shared<Job>(std::move(job));
    for (bool again = false;; again = true) {
      detail::StopOnLeave leave;
      auto permit = co_await take_permit(owner, leave.source, again);
      if (!permit) co_return std::unexpected(std::move(permit.error()));
      auto guarded = [shared, held = std::move(*permit),
                      stop = leave.source.get_token()]() mutable -> Result {
        Result result = detail::guarded_job<Result>(*shared, stop);
        held.release();
        return result;
      };
      // A named awaitable: GCC 12 destroys lambda captures made inside a co_await expression
      // twice.
      auto blocking = run_blocking(std::move(guarded));
      auto outcome = co_await std::move(blocking);
      if (!outcome) co_return std::unexpected("worker task failed: " + outcome.error().message);
      // The caller is here, so only the pool asked the job to stop: it gave way.
      if (!*outcome && leave.source.stop_requested()) continue;
      co_return std::move(*outcome);
    }
  }

  // Fails waiting and later callers with "the server is shutting down"; running jobs finish.
  void close() { semaphore_.close(); }

  std::size_t available_permits() const { return semaphore_.available(); }
  std::size_t waiting() const { return semaphore_.waiting(); }
  std::size_t running(const Owner& owner) const { return semaphore_.held(owner); }

 private:
  // One of the owner's permits, or why there is none ("the server is shutting down", "the
  // operation was cancelled").
  boost::asio::awaitable<std::expected<OwnerPermit, std::string>> take_permit(Owner owner);
  // The same for a job that gives way when `give_way` is stopped; `again`: one that gave way.
  boost::asio::awaitable<std::expected<OwnerPermit, std::string>> take_permit(
      Owner owner, std::stop_source give_way, bool again);

  OwnerSemaphore semaphore_;
};

// The process-wide pool, made on first use with cpu_pool_permits(logical processors) permits.
CpuPool& process_cpu_pool();

template <typename Job>
auto run_cpu_bound(Owner owner, Job job) {
  return process_cpu_pool().run(std::move(owner), std::move(job));
}

// The document readers (parse_pdf, parse_xlsx): a pool of their own, since each reads hostile
// bytes for as long as its bounds let it (a PDF's reader is a child process, watched from a
// blocking thread), shared evenly among the organizations whose documents are read or wait and,
// within each, among its clients (`Owner::client_of`): a client alone may have every reader, and
// a client waiting under its even share has the reader of the client holding the most given to
// it (of another organization's when its own holds less than its part), so that one client's
// documents, bombs among them, never make another client's wait for them, nor the clients one
// organization names another organization's.
// max(2, cpu_pool_permits(logical processors)) readers. A reader's place is held until its job
// has ended (CpuPool::run_to_end): a run that times out or is cancelled, or a reader that gives
// way, ends its reader's process before the place goes to another.
std::size_t document_reader_permits(unsigned logical_processors);
CpuPool& process_reader_pool();

// How long one document read may take, on the wall clock (a reader process: its CPU time too):
// CORVANE__DOCUMENT_READER_SECONDS, 120 when unset or not a number above 0. Read once.
unsigned document_reader_seconds();

template <typename Job>
auto run_document_reader(Owner client, Job job) {
  return process_reader_pool().run_to_end(std::move(client), std::move(job));
}

// Used at shut-down.
inline void close_cpu_pool() {
  process_cpu_pool().close();
  process_reader_pool().close();
}

}  // namespace corvane::core
