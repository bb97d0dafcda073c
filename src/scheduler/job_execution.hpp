#pragma once
// One managed job run, from 'running' to its end: the job's context prepared from its
// configuration revision under CORVANE__JOB_CONTEXT_TIMEOUT_SECS, the interface run with an empty
// request, the outcome recorded in `cx_scheduler_job_runs`, the result document queued for the
// background S3 uploader, and the job's older finished runs pruned (their documents queued for
// deletion).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/uuid.hpp"
#include "object_storage/s3_upload_queue.hpp"
#include "records/scheduler_rows.hpp"

namespace corvane::config {
struct IntegrationConfig;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::scheduler {

struct JobContext {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string environment;
  std::string interface_name;
  Uuid run_uuid;
  Uuid job_uuid;
  Uuid config_uuid;
  Uuid organization_uuid;
  Uuid revision_uuid;
};

// "Full(..)" or "Closed(..)".
std::string send_error_text(object_storage::SendError error);

boost::asio::awaitable<std::expected<JobContext, std::string>> load_job_context(Uuid job_uuid,
                                                                                 Uuid run_uuid);

struct JobInterfaceResult {
  boost::json::value data;
  std::optional<std::uint16_t> http_code;
};

boost::asio::awaitable<std::expected<JobInterfaceResult, std::string>> execute_job_interface(
    const JobContext& context, std::shared_ptr<const runners::RunServices> services);

boost::asio::awaitable<std::expected<void, std::string>> mark_job_run_completed(
    const Uuid& run_uuid, std::int64_t size, std::int16_t http_status);

boost::asio::awaitable<void> prune_job_run_history(const Uuid& organization_uuid,
                                                   const Uuid& job_uuid, const Uuid& config_uuid,
                                                   const object_storage::S3UploadSender& queue);

boost::asio::awaitable<std::expected<void, std::string>> execute_job_run(
    records::JobRunRow row, std::string worker_name, object_storage::S3UploadSender queue,
    std::shared_ptr<const runners::RunServices> services);

inline constexpr std::string_view kJobContext = R"(
            SELECT
                j.config_uuid,
                j.organization_uuid,
                j.revision_uuid,
                j.environment,
                j.interface_name,
                r.config_json
            FROM cx_scheduler_jobs j
            JOIN cx_configuration_revisions r ON j.revision_uuid = r.uuid
            WHERE j.uuid = $1::uuid
        )";

inline constexpr std::string_view kCompleteJobRun = R"(
            UPDATE cx_scheduler_job_runs
            SET status = 'completed',
                finished_at = NOW(),
                result_size_bytes = $1::bigint,
                http_status_code = $3::smallint,
                error = NULL
            WHERE uuid = $2::uuid
        )";

// Keeps a job's 50 newest finished runs and deletes up to 200 of the oldest beyond them.
inline constexpr std::string_view kPruneJobRuns = R"(
            DELETE FROM cx_scheduler_job_runs
            WHERE job_uuid = $1::uuid
              AND status IN ('completed', 'failed')
              AND uuid IN (
                SELECT uuid FROM cx_scheduler_job_runs
                WHERE job_uuid = $1::uuid AND status IN ('completed', 'failed')
                  AND uuid NOT IN (
                    SELECT uuid FROM cx_scheduler_job_runs
                    WHERE job_uuid = $1::uuid AND status IN ('completed', 'failed')
                    ORDER BY scheduled_at DESC
                    LIMIT 50
                  )
                ORDER BY scheduled_at ASC
                LIMIT 200
              )
            RETURNING uuid, to_char(scheduled_at AT TIME ZONE 'UTC', 'YYYY/MM/DD') AS run_date
        )";

}  // namespace corvane::scheduler
