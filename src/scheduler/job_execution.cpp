#include "scheduler/job_execution.hpp"

#include <cstdlib>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/types/integration_config.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/unicode_text.hpp"
#include "object_storage/s3_uploader.hpp"
#include "postgres/pool_slots.hpp"
#include "runners/interface_run.hpp"
#include "scheduler/events.hpp"
#include "scheduler/managed_config.hpp"
#include "scheduler/managed_worker.hpp"
#include "scheduler/settings.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {
namespace {

using events::kManagedTarget;
constexpr std::string_view kNoDatabase = "Database not initialized";
// Seconds beyond which a deadline is not representable: no limit.
constexpr std::uint64_t kLongestContextLimit = 100ull * 365 * 24 * 3600;

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string optional_status_text(std::optional<std::uint16_t> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace

std::string send_error_text(object_storage::SendError error) {
  return error == object_storage::SendError::Full ? "Full(..)" : "Closed(..)";
}

boost::asio::awaitable<std::expected<JobContext, std::string>> load_job_context(Uuid job_uuid,
                                                                                 Uuid run_uuid) {
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return std::unexpected(std::string(kNoDatabase));
  auto op = postgres::pg_query_json(*pool, std::string(kJobContext),
                                    {boost::json::value(to_string(job_uuid))});
  auto found = co_await std::move(op);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto rows = records::deserialize_context_row_from_value(boost::json::value(std::move(*found)));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return std::unexpected(std::string("Job not found"));
  auto& row = rows->front();
  auto preparing = prepare_managed_config(row.config_json, to_string(row.config_uuid),
                                          to_string(row.organization_uuid), row.environment);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error().message));
  JobContext context;
  context.config = std::move(*prepared);
  context.environment = std::move(row.environment);
  context.interface_name = std::move(row.interface_name);
  context.run_uuid = run_uuid;
  context.job_uuid = job_uuid;
  context.config_uuid = row.config_uuid;
  context.organization_uuid = row.organization_uuid;
  context.revision_uuid = row.revision_uuid;
  co_return context;
}

boost::asio::awaitable<std::expected<JobInterfaceResult, std::string>> execute_job_interface(
    const JobContext& context, std::shared_ptr<const runners::RunServices> services) {
  CORVANE_DEBUG(kManagedTarget, "executing interface", {"interface_name", context.interface_name},
                {"environment", context.environment},
                {"config_uuid", to_string(context.config_uuid)});
  if (!context.config->interfaces.contains(context.interface_name)) {
    co_return std::unexpected(
        fmt::format("Interface '{}' not found in config", context.interface_name));
  }
  const auto started = std::chrono::system_clock::now();
  runners::RunRequest request;
  request.organization_uuid = to_string(context.organization_uuid);
  request.environment = context.environment;
  request.interface_name = context.interface_name;
  request.config = context.config;
  // A schedule is the node's own run: no client asked for it.
  request.input.caller = templates::RunCaller::Node;
  auto op = runners::run_interface(std::move(request), std::move(services));
  auto result = co_await std::move(op);
  const auto elapsed = std::chrono::system_clock::now() - started;
  const std::int64_t duration_ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  CORVANE_INFO(kManagedTarget, "interface execution completed",
               {"interface_name", context.interface_name}, {"duration_ms", duration_ms});
  co_return JobInterfaceResult{std::move(result.data), result.http_code};
}

boost::asio::awaitable<std::expected<void, std::string>> mark_job_run_completed(
    const Uuid& run_uuid, std::int64_t size, std::int16_t http_status) {
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return std::unexpected(std::string(kNoDatabase));
  auto op = postgres::pg_execute(*pool, std::string(kCompleteJobRun),
                                 {boost::json::value(size), boost::json::value(to_string(run_uuid)),
                                  boost::json::value(http_status)});
  if (auto done = co_await std::move(op); !done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> prune_job_run_history(const Uuid& organization_uuid,
                                                   const Uuid& job_uuid, const Uuid& config_uuid,
                                                   const object_storage::S3UploadSender& queue) {
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return;
  const std::string job = to_string(job_uuid);
  auto op = postgres::pg_query_json(*pool, std::string(kPruneJobRuns), {boost::json::value(job)});
  auto rows = co_await std::move(op);
  if (!rows) {
    CORVANE_DEBUG(kManagedTarget, "scheduler run-history prune skipped", {"job_uuid", job},
                  {"error", json::quoted(rows.error())});
    co_return;
  }
  std::vector<std::string> keys;
  for (const auto& row : *rows) {
    const auto* columns = row.if_object();
    if (!columns) continue;
    const auto* uuid = columns->if_contains("uuid");
    const auto* date = columns->if_contains("run_date");
    if (!uuid || !date || !uuid->is_string() || !date->is_string()) continue;
    auto run = parse_uuid(uuid->get_string());
    if (!run) continue;
    keys.push_back(object_storage::run_result_object_key(organization_uuid, date->get_string(),
                                                         config_uuid, job_uuid, *run));
  }
  if (keys.empty()) co_return;
  if (auto sent = queue.try_send(Owner::organization(organization_uuid),
                                 object_storage::S3Delete{std::move(keys)});
      !sent) {
    CORVANE_WARN(kManagedTarget,
                 "failed to queue R2 prune delete; objects will be retried next sweep",
                 {"error", send_error_text(sent.error())});
  }
}

boost::asio::awaitable<std::expected<void, std::string>> execute_job_run(
    records::JobRunRow row, std::string worker_name, object_storage::S3UploadSender queue,
    std::shared_ptr<const runners::RunServices> services) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t timeout_secs = u64_setting("CORVANE__JOB_CONTEXT_TIMEOUT_SECS", 30);
  const std::string run_id = to_string(row.uuid);
  CORVANE_INFO(kManagedTarget, "starting job execution", {"run_uuid", run_id},
               {"job_uuid", to_string(row.job_uuid)}, {"worker", worker_name},
               {"attempt", row.attempt});

  std::expected<JobContext, std::string> context = std::unexpected(std::string());
  bool timed_out = false;
  auto loading = load_job_context(row.job_uuid, row.uuid);
  if (timeout_secs == 0) {
    timed_out = true;  // a limit of zero has passed before the fetch could start
  } else if (timeout_secs > kLongestContextLimit) {
    context = co_await std::move(loading);
  } else {
    auto bounded = core::with_timeout(std::move(loading), std::chrono::seconds(timeout_secs));
    auto loaded = co_await std::move(bounded);
    if (loaded) {
      context = std::move(*loaded);
    } else {
      timed_out = true;
    }
  }
  if (timed_out) {
    std::string error = fmt::format("Timed out fetching job context after {}s", timeout_secs);
    CORVANE_ERROR(kManagedTarget, "job context fetch timed out", {"run_uuid", run_id},
                  {"timeout_secs", timeout_secs});
    auto marking = mark_job_run_failed(row.uuid, error, "context_timeout");
    if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(marked.error());
    co_return std::unexpected(std::move(error));
  }
  if (!context) {
    std::string error = std::move(context.error());
    auto marking = mark_job_run_failed(row.uuid, error, "context_error");
    if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(marked.error());
    co_return std::unexpected(std::move(error));
  }

  auto running = execute_job_interface(*context, std::move(services));
  auto ran = co_await std::move(running);
  const std::int64_t duration_ms = millis_since(started);
  if (!ran) {
    auto marking = mark_job_run_failed(row.uuid, ran.error(), "execution_error");
    if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(marked.error());
    CORVANE_ERROR(kManagedTarget, "job failed", {"run_uuid", run_id},
                  {"interface_name", context->interface_name}, {"error", ran.error()},
                  {"duration_ms", duration_ms});
    co_return std::expected<void, std::string>{};
  }

  std::string body;
  body.reserve(128);
  json::append_text(body, ran->data);
  const auto size = static_cast<std::int64_t>(body.size());
  const auto status = static_cast<std::int16_t>(ran->http_code.value_or(200));
  auto completing = mark_job_run_completed(row.uuid, size, status);
  if (auto completed = co_await std::move(completing); !completed) {
    co_return std::unexpected(completed.error());
  }
  CORVANE_INFO(kManagedTarget, "job completed", {"run_uuid", run_id},
               {"interface_name", context->interface_name}, {"duration_ms", duration_ms},
               {"size_bytes", size}, {"http_status_code", optional_status_text(ran->http_code)});

  const std::uint64_t max_size = u64_setting("CORVANE__MAX_UPLOAD_SIZE_BYTES", 5242880);
  if (static_cast<std::uint64_t>(size) <= max_size) {
    const std::chrono::system_clock::time_point scheduled_at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            row.scheduled_at.at.time_since_epoch())};
    auto key = object_storage::run_result_object_key(
        context->organization_uuid, object_storage::run_date_text(scheduled_at),
        context->config_uuid, context->job_uuid, row.uuid);
    if (auto sent = queue.try_send(Owner::organization(context->organization_uuid),
                                   object_storage::S3Upload{std::move(key), std::move(body), row.uuid});
        !sent) {
      CORVANE_ERROR(kManagedTarget,
                    "failed to queue S3 upload \xE2\x80\x94 result not stored (queue full or "
                    "uploader stopped)",
                    {"run_uuid", run_id}, {"error", send_error_text(sent.error())});
    }
  } else {
    CORVANE_WARN(kManagedTarget, "output exceeds maximum upload size, skipping S3 upload",
                 {"run_uuid", run_id}, {"size_bytes", size}, {"max_size_bytes", max_size});
  }
  auto pruning = prune_job_run_history(context->organization_uuid, context->job_uuid,
                                       context->config_uuid, queue);
  co_await std::move(pruning);
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::scheduler
