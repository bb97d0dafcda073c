/*
 * Turns pending rows of the run table into detached job tasks, with the number of tasks bounded by
 * permits held in memory. start_worker_service starts the uploader, the run store and the resumer,
 * then keeps run_worker_service going; that loop alternates stale-run recovery with
 * run_worker_cycle, which claims rows and spawns run_managed_job for them. A permit is taken in
 * the cycle, moves into the task and is released when the job has ended. The same WorkerContext
 * serves every pass, and database failures travel as std::expected values, so a failed pass is
 * logged and the next tick tries again.
 */
#include "scheduler/managed_worker.hpp"

#include <cstdlib>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"
#include "deferred/run_store.hpp"
#include "postgres/pool_slots.hpp"
#include "scheduler/events.hpp"
#include "scheduler/job_execution.hpp"
#include "scheduler/resumer.hpp"
#include "scheduler/self_hosted.hpp"
#include "scheduler/settings.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {
namespace {

namespace asio = boost::asio;
using events::kManagedTarget;
constexpr std::string_view kNoDatabase = "Database not initialized";

// A stale recovery with its log line: the failure, or how many runs it failed when any.
asio::awaitable<void> recover_and_log(const std::string& worker, std::string_view failed,
                                      std::string_view recovered_message) {
  // The failure stops here as a log line, so neither the start-up recovery nor a periodic one can
  // end the worker loop by returning an error.
  auto op = recover_stale_job_runs(worker);
  auto recovered = co_await std::move(op);
  if (!recovered) {
    CORVANE_ERROR(kManagedTarget, failed, {"error", recovered.error()});
  } else if (*recovered > 0) {
    CORVANE_WARN(kManagedTarget, recovered_message, {"count", *recovered}, {"worker", worker});
  }
}

// Whose share of the permits a claimed row takes: its organization's, the node's when it names
// none.
Owner run_owner_of(const boost::json::value& claimed) {
  // Works on the raw JSON row. A value that is no object, a missing or non-string column and text
  // that does not parse as a UUID all fall back to the node, so a claimed row always has an owner
  // to take a permit for.
  const auto* columns = claimed.if_object();
  const auto* organization = columns ? columns->if_contains("organization_uuid") : nullptr;
  if (!organization || !organization->is_string()) return Owner::node();
  if (auto uuid = parse_uuid(organization->get_string())) return Owner::organization(*uuid);
  return Owner::node();
}

// The permits each owner holds, as the claim reads them: by organization UUID, "" for the node.
std::string held_permits_json(const core::OwnerSemaphore& permits) {
  // These counts become $3 of kClaimJobRuns, which adds them to a run's place among its owner's
  // due runs. With a share of 4 and 3 permits held, the organization's first due run passes (3 + 1
  // <= 4) and its second does not (3 + 2 > 4).
  boost::json::object held;
  for (const auto& [owner, count] : permits.holders()) {
    const std::string key = owner.is_organization() ? to_string(owner.organization_uuid()) : "";
    // Owners that map to the same key are added up rather than overwritten, so the claim sees the
    // full number held under that key.
    held[key] = held.contains(key) ? held[key].as_int64() + static_cast<std::int64_t>(count)
                                   : static_cast<std::int64_t>(count);
  }
  return boost::json::serialize(held);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> mark_job_run_failed(const Uuid& run_uuid,
                                                                      std::string error,
                                                                      std::string failure_type) {
  // The pool is looked up on each call, and its absence comes back as an error value that the
  // caller can log.
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return std::unexpected(std::string(kNoDatabase));
  // The statement has no condition on the status: whatever state the row is in, it becomes
  // 'failed' and its earlier error and failure type are replaced.
  auto op = postgres::pg_execute(*pool, std::string(kMarkJobRunFailed),
                                 {boost::json::value(to_string(run_uuid)),
                                  boost::json::value(std::move(error)),
                                  boost::json::value(std::move(failure_type))});
  if (auto done = co_await std::move(op); !done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

std::size_t worker_owner_share(std::uint64_t max_parallel) {
  // Integer halving with a floor of one: 5 permits give a share of 2, while 1 permit would give 0
  // and is raised to 1, without which no organization's run could ever be claimed.
  return static_cast<std::size_t>(max_parallel / 2 > 0 ? max_parallel / 2 : 1);
}

std::shared_ptr<core::OwnerSemaphore> make_worker_permits(std::uint64_t max_parallel) {
  return std::make_shared<core::OwnerSemaphore>(static_cast<std::size_t>(max_parallel),
                                                worker_owner_share(max_parallel));
}

std::int64_t stale_timeout_minutes() {
  return signed_setting("CORVANE__JOB_STALE_TIMEOUT_MINUTES", 30, INT64_MIN, INT64_MAX);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> recover_stale_job_runs(
    std::string worker_name) {
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return std::unexpected(std::string(kNoDatabase));
  // Filtered by the worker name, so a node fails only runs targeted at itself. With the default of
  // 30, a run started 31 minutes ago is failed and one started 29 minutes ago is left alone.
  auto op = postgres::pg_query_json(
      *pool, std::string(kRecoverStaleJobRuns),
      {boost::json::value(std::move(worker_name)), boost::json::value(stale_timeout_minutes())});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // The statement returns one uuid per row it updated, so the size of the result is the number of
  // runs failed.
  co_return static_cast<std::uint64_t>(rows->size());
}

asio::awaitable<std::expected<std::size_t, std::string>> run_worker_cycle(
    const WorkerContext& context) {
  auto& permits = *context.worker_semaphore;
  // Claims no more than can start now: 3 free permits give 3, 25 give the cap of 10. At zero the
  // cycle ends before touching the database, and the due runs stay 'pending' for a later tick.
  const std::size_t free = std::min(permits.available(), kMostClaimedPerTick);
  if (free == 0) {
    CORVANE_DEBUG(kManagedTarget, "worker at capacity, not claiming",
                  {"max_parallel", context.max_parallel_jobs}, {"worker", context.worker_name});
    co_return std::size_t{0};
  }
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return std::unexpected(std::string(kNoDatabase));
  // Only this loop takes permits, so the free permits and each owner's room read here can only
  // grow until the claimed runs take theirs.
  auto op = postgres::pg_query_json(
      *pool, std::string(kClaimJobRuns),
      {boost::json::value(context.worker_name), boost::json::value(free),
       boost::json::value(held_permits_json(permits)), boost::json::value(permits.share()),
       boost::json::value(permits.permits())},
      2);
  auto claimed = co_await std::move(op);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // The owners are collected before the rows are moved into the conversion below. The start loop
  // pairs owners[i] with row i, so both sequences must keep the same order and length.
  std::vector<Owner> owners;
  owners.reserve(claimed->size());
  for (const auto& row : *claimed) owners.push_back(run_owner_of(row));
  auto rows = records::deserialize_job_run_row_from_value(boost::json::value(std::move(*claimed)));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return std::size_t{0};
  CORVANE_DEBUG(kManagedTarget, "found pending jobs", {"count", rows->size()},
                {"worker", context.worker_name});
  auto executor = co_await asio::this_coro::executor;
  std::size_t started = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& row = (*rows)[i];
    // The row is already 'running' in the table at this point, so a refused permit has to be
    // answered by putting the row back; such a run is not counted as started.
    auto permit = permits.try_acquire(owners[i]);
    if (!permit) {
      auto giving_back = postgres::pg_execute(*pool, std::string(kUnclaimJobRun),
                                              {boost::json::value(to_string(row.uuid))});
      (void)co_await std::move(giving_back);
      continue;
    }
    // The task owns its permit and row and is not awaited, so a long job does not hold up the
    // following ticks. The permit is taken before the spawn, so the next cycle already counts it
    // as held.
    asio::co_spawn(executor,
                   run_managed_job(std::move(*permit), context.upload_queue, std::move(row),
                                   context.worker_name, context.services),
                   asio::detached);
    ++started;
  }
  co_return started;
}

asio::awaitable<std::expected<void, std::string>> run_worker_service(const WorkerContext& context) {
  const auto started_at = std::chrono::steady_clock::now();
  // The first periodic recovery is due on the first tick.
  auto last_recovery = started_at - context.recovery_period;
  CORVANE_INFO(kManagedTarget, "worker service started", {"worker_name", context.worker_name},
               {"max_parallel_jobs", context.max_parallel_jobs});
  {
    auto op = recover_and_log(context.worker_name, "startup recovery failed",
                              "recovered stale jobs on startup");
    co_await std::move(op);
  }
  // The timer is set to absolute times, beginning with the start time, which has already passed:
  // the first cycle follows the start-up recovery without waiting a period.
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  // Ticks missed by a long pass follow at once, one after the other, until caught up.
  auto next_tick = started_at;
  for (;;) {
    ticker.expires_at(next_tick);
    auto wait = ticker.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    // Counted from the planned tick, not from the present time, so the schedule does not drift.
    // With a 5-second period, a pass from second 0 to 12 leaves the ticks of seconds 5 and 10
    // overdue; after them the loop waits for second 15.
    next_tick += context.tick_period;

    const auto now = std::chrono::steady_clock::now();
    if (now - last_recovery >= context.recovery_period) {
      auto op = recover_and_log(context.worker_name, "periodic recovery failed",
                                "recovered stale jobs");
      co_await std::move(op);
      // Taken after the recovery and whether or not it succeeded, so a failed recovery is tried
      // again only once a full period has gone by.
      last_recovery = std::chrono::steady_clock::now();
    }
    auto op = run_worker_cycle(context);
    auto cycle = co_await std::move(op);
    // An error value does not leave the loop; only an exception does, and start_worker_service
    // handles that.
    if (!cycle) {
      CORVANE_ERROR(kManagedTarget, "worker cycle failed", {"error", cycle.error()},
                    {"will_retry", true});
    } else if (*cycle > 0) {
      CORVANE_DEBUG(kManagedTarget, "worker cycle completed", {"jobs_started", *cycle});
    }
  }
}

asio::awaitable<void> run_managed_job(core::OwnerPermit permit,
                                      object_storage::S3UploadSender queue,
                                      records::JobRunRow row, std::string worker_name,
                                      std::shared_ptr<const runners::RunServices> services) {
  // Copied first because the row is moved away when the execution starts, while the uuid is still
  // needed to mark the run failed.
  const Uuid run_uuid = row.uuid;
  // Captures by reference and moves from the parameters, so it may be called only once and while
  // this frame lives; awaiting run_guarded_job below keeps the frame alive.
  auto execute = [&]() {
    return execute_job_run(std::move(row), std::move(worker_name), std::move(queue),
                           std::move(services));
  };
  auto op = run_guarded_job(run_uuid, execute);
  co_await std::move(op);
  // Comes after the outcome has been handled, including the marking of a panicked run, so the
  // place is not given to another run before that.
  permit.release();
}

asio::awaitable<void> run_guarded_job(
    const Uuid& run_uuid,
    std::function<asio::awaitable<std::expected<void, std::string>>()> execute) {
  // Stays empty only when an exception was caught, which is why the panic branch must be tested
  // before the outcome is dereferenced.
  std::optional<std::expected<void, std::string>> outcome;
  std::exception_ptr panic;
  try {
    // The call itself is inside the try as well, so an exception thrown before a coroutine exists
    // is caught like one thrown while awaiting it.
    auto op = execute();
    outcome = co_await std::move(op);
  } catch (...) {
    // Only stored here, because C++ does not allow co_await inside a catch handler and marking the
    // run failed needs one.
    panic = std::current_exception();
  }
  if (panic) {
    const std::string message = panic_text(panic);
    auto marking = mark_job_run_failed(run_uuid, "Panic during execution: " + message, "panic");
    (void)co_await std::move(marking);
    CORVANE_ERROR(kManagedTarget, "job execution failed", {"error", "Job panicked: " + message});
  } else if (*outcome) {
    CORVANE_INFO(kManagedTarget, "job execution completed successfully");
  } else {
    // An error returned as a value is only logged here; unlike a panic, it does not make this
    // function write to the run's row.
    CORVANE_ERROR(kManagedTarget, "job execution failed", {"error", outcome->error()});
  }
}

asio::awaitable<void> init_deferred_runs() {
  const auto* pool = postgres::control_plane_pool();
  if (!pool) {
    CORVANE_WARN(kManagedTarget, "no control-plane pool; suspended runs are unavailable on this node");
    co_return;
  }
  // Installed before the table is ensured, since that call is given no pool of its own. If
  // creating the table fails, the error is logged and the start-up goes on.
  deferred::install_run_store(*pool);
  auto op = deferred::ensure_deferred_runs_table();
  if (auto ensured = co_await std::move(op); !ensured) {
    CORVANE_ERROR(kManagedTarget, "could not create the deferred runs table",
                  {"error", ensured.error()});
  }
}

asio::awaitable<void> start_worker_service(WorkerServiceOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = object_storage::make_s3_upload_queue(object_storage::s3_queue_depth_from_env());
  // A supplied uploader is handed on as it is, even when the expected holds an error instead of an
  // uploader.
  if (options.uploader) {
    asio::co_spawn(executor,
                   object_storage::run_s3_uploader(std::move(receiver), std::move(*options.uploader)),
                   asio::detached);
  } else {
    asio::co_spawn(executor, object_storage::run_s3_uploader(std::move(receiver)), asio::detached);
  }
  {
    // Awaited to its end before the resumer is spawned, so the attempt to set up the run store is
    // over by the time the resumer starts.
    auto op = init_deferred_runs();
    co_await std::move(op);
  }
  ManagedResumerContext resumer;
  resumer.services = options.services;
  resumer.api_counter = options.api_counter;
  resumer.region = options.region;
  asio::co_spawn(executor, run_managed_deferred_resumer(std::move(resumer)), asio::detached);

  const std::uint64_t max_parallel = parallel_jobs_from_env();
  // Built once, outside the restart loop, and passed by reference: after a restart, jobs still
  // running from before keep their permits counted, and the upload queue stays the same.
  WorkerContext context{host_name(),
                        make_worker_permits(max_parallel),
                        std::move(sender),
                        max_parallel,
                        options.services,
                        options.tick_period};
  for (;;) {
    std::expected<void, std::string> ended;
    try {
      auto op = run_worker_service(context);
      ended = co_await std::move(op);
    } catch (const std::exception& e) {
      // Turns the exception into a value, so that the log line and the pause, which needs
      // co_await, can come after the handler.
      ended = std::unexpected(std::string(e.what()));
    }
    if (ended) continue;
    CORVANE_ERROR(kManagedTarget, "worker service crashed", {"error", ended.error()},
                  {"will_restart", true});
    auto waiting = pause(options.restart_pause);
    co_await std::move(waiting);
  }
}

}  // namespace corvane::scheduler
