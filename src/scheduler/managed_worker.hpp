#pragma once
// The managed worker of a node: every 5 seconds it claims the due 'pending' runs of
// `cx_scheduler_job_runs` whose `target_worker` is this node's host name, as many as it has free
// permits (at most 10 a tick), each organization's runs within its share of the permits (half,
// at least one; a run of no organization is the node's, which may take them all), earliest due
// first, and starts one job task per run; at start-up and then every minute
// it fails this node's runs that have been 'running' longer than
// CORVANE__JOB_STALE_TIMEOUT_MINUTES. `start_worker_service` sets up what it needs (the S3 upload
// queue and its uploader, the run store on the control-plane pool, the managed resumer) and runs
// it for the life of the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/owner_semaphore.hpp"
#include "core/uuid.hpp"
#include "object_storage/s3_upload_queue.hpp"
#include "object_storage/s3_uploader.hpp"
#include "records/scheduler_rows.hpp"

namespace corvane::telemetry {
class ApiCounter;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::scheduler {

inline constexpr std::size_t kMostClaimedPerTick = 10;

// The most job tasks one organization runs at once on a worker of `max_parallel` permits: half of
// them, at least one.
std::size_t worker_owner_share(std::uint64_t max_parallel);

// The permits of a worker of `max_parallel` job tasks, each organization within its share.
std::shared_ptr<core::OwnerSemaphore> make_worker_permits(std::uint64_t max_parallel);

struct WorkerContext {
  std::string worker_name;
  std::shared_ptr<core::OwnerSemaphore> worker_semaphore;
  object_storage::S3UploadSender upload_queue;
  std::uint64_t max_parallel_jobs = 0;
  // What the job runs run with.
  std::shared_ptr<const runners::RunServices> services;
  std::chrono::steady_clock::duration tick_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration recovery_period = std::chrono::seconds(60);
};

// Sets the run failed with the error and failure type; "Database not initialized" without the
// control-plane pool. A run that does not exist changes nothing.
boost::asio::awaitable<std::expected<void, std::string>> mark_job_run_failed(
    const Uuid& run_uuid, std::string error, std::string failure_type);

// CORVANE__JOB_STALE_TIMEOUT_MINUTES: a signed decimal, else 30.
std::int64_t stale_timeout_minutes();

// Fails the worker's runs 'running' for longer than the stale time-out; how many.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> recover_stale_job_runs(
    std::string worker_name);

// One claim: the number of job tasks started.
boost::asio::awaitable<std::expected<std::size_t, std::string>> run_worker_cycle(
    const WorkerContext& context);

// The worker loop; it does not end while the process runs.
boost::asio::awaitable<std::expected<void, std::string>> run_worker_service(
    const WorkerContext& context);

// One job task: the run's execution with an abnormal end caught (the run is then marked failed
// with the failure type "panic"); the permit goes back when it ends.
boost::asio::awaitable<void> run_managed_job(core::OwnerPermit permit,
                                             object_storage::S3UploadSender queue,
                                             records::JobRunRow row, std::string worker_name,
                                             std::shared_ptr<const runners::RunServices> services);

// The body of a job task around any execution (`run_managed_job` passes `execute_job_run`): the
// outcome logged, an exception caught as a panic and the run marked failed for it.
boost::asio::awaitable<void> run_guarded_job(
    const Uuid& run_uuid,
    std::function<boost::asio::awaitable<std::expected<void, std::string>>()> execute);

// Installs the control-plane pool as the durable run store and ensures its table; warns and does
// nothing without the pool.
boost::asio::awaitable<void> init_deferred_runs();

struct WorkerServiceOptions {
  std::shared_ptr<const runners::RunServices> services;
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  std::string region = "unknown";
  // The uploader to run; none: the one of the sealed service configuration.
  std::optional<std::expected<std::shared_ptr<const object_storage::S3Uploader>, std::string>> uploader;
  std::chrono::steady_clock::duration tick_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration restart_pause = std::chrono::seconds(5);
};

// The managed worker service; it does not return while the process runs.
boost::asio::awaitable<void> start_worker_service(WorkerServiceOptions options);

// $1 the worker, $2 the free permits, $3 a JSON object of the permits each organization holds
// (by UUID; "" for the runs of no organization), $4 an organization's share, $5 every permit:
// the due runs earliest first, each organization's within its share.
inline constexpr std::string_view kClaimJobRuns = R"(
            UPDATE cx_scheduler_job_runs
            SET status = 'running',
                started_at = NOW()
            WHERE uuid IN (
                SELECT uuid FROM (
                    SELECT r.uuid, r.scheduled_at,
                           row_number() OVER (PARTITION BY r.organization_uuid
                                              ORDER BY r.scheduled_at ASC, r.uuid) AS place,
                           COALESCE(held.value::bigint, 0) AS held,
                           CASE WHEN r.organization_uuid IS NULL THEN $5::bigint ELSE $4::bigint END
                               AS share
                    FROM cx_scheduler_job_runs r
                    LEFT JOIN jsonb_each_text($3::jsonb) held
                           ON held.key = COALESCE(r.organization_uuid::text, '')
                    WHERE r.target_worker = $1
                      AND r.status = 'pending'
                      AND r.scheduled_at <= NOW()
                ) due
                WHERE due.held + due.place <= due.share
                ORDER BY due.scheduled_at ASC
                LIMIT $2::int
            )
              AND status = 'pending'
            RETURNING uuid, job_uuid, run_group_uuid, scheduled_at, target_worker, status, attempt,
                      organization_uuid
        )";

// A claimed run the worker had no permit for after all goes back to 'pending'.
inline constexpr std::string_view kUnclaimJobRun = R"(
            UPDATE cx_scheduler_job_runs
            SET status = 'pending',
                started_at = NULL
            WHERE uuid = $1::uuid AND status = 'running'
        )";

inline constexpr std::string_view kRecoverStaleJobRuns = R"(
            UPDATE cx_scheduler_job_runs
            SET status = 'failed',
                finished_at = NOW(),
                error = 'Job exceeded stale timeout',
                failure_type = 'stale_timeout'
            WHERE status = 'running'
              AND target_worker = $1
              AND started_at < NOW() - ($2::bigint * INTERVAL '1 minute')
            RETURNING uuid
        )";

inline constexpr std::string_view kMarkJobRunFailed = R"(
            UPDATE cx_scheduler_job_runs
            SET status = 'failed',
                finished_at = NOW(),
                error = $2,
                failure_type = $3
            WHERE uuid = $1::uuid
        )";

}  // namespace corvane::scheduler
