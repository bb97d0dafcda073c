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
  // the job returns. A caller that leaves without being resumed asks the same.
  template <typename Job>
  auto run_to_end(Owner owner, Job job)
      -> boost::asio::awaitable<std::invoke_result_t<Job&, std::stop_token>> {
    using Result = std::invoke_result_t<Job&, std::stop_token>;
    static_assert(detail::is_cpu_job_result<Result>::value,
                  "a CPU job returns std::expected<T, std::string>");
    auto permit = co_await take_permit(std::move(owner));
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    detail::StopOnLeave leave;
    auto guarded = [job = std::move(job), held = std::move(*permit),
                    stop = leave.source.get_token()]() mutable -> Result {
      Result result = detail::guarded_job<Result>(job, stop);
      held.release();
      return result;
    };
    // A named awaitable: GCC 12 destroys lambda captures made inside a co_await expression twice.
    auto blocking = run_blocking(std::move(guarded));
    auto outcome = co_await std::move(blocking);
    if (!outcome) co_return std::unexpected("worker task failed: " + outcome.error().message);
    co_return std::move(*outcome);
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
// blocking thread), shared per client (`Owner::client_of`): one client holds at most half of the
// readers, so that its documents, bombs among them, never make another client's wait.
// max(2, cpu_pool_permits(logical processors)) readers. A reader's place is held until its job
// has ended (CpuPool::run_to_end): a run that times out or is cancelled ends its reader's
// process before the place goes to another.
std::size_t document_reader_permits(unsigned logical_processors);
CpuPool& process_reader_pool();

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
