#pragma once
// Job-run planning of the managed scheduler: a job's cron schedule becomes 'pending' rows of
// `cx_scheduler_job_runs`, one per due time in the next few minutes and per target worker
// ("any_node": one active worker drawn uniformly per call; "all_nodes"; "specific_node";
// "per_region"), each insert guarded by the per-worker limit of pending and running rows of the
// job and by duplicate suppression, both inside the one statement. Due times follow the rule of
// cron_schedule.hpp in the schedule's zone; nothing before now is planned.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/types/schedule.hpp"
#include "records/scheduler_rows.hpp"
#include "scheduler/cluster.hpp"

namespace corvane::scheduler {

struct PlannerSettings {
  std::string node_host_name;  // written as `scheduled_by`
  std::int64_t lookahead_minutes = 3;
  std::int32_t concurrency_cap = 10;
};

// A job with its schedule read.
struct ScheduledJob {
  config::Schedule schedule;
  records::JobRow row;
};

// CORVANE__SCHEDULER_MAX_CONCURRENCY: a decimal number, else 10.
std::int32_t concurrency_cap_from_env();

// The seams of a call: the clock, the cluster view and the draw of "any_node".
struct PlannerServices {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<boost::asio::awaitable<std::expected<ClusterStatus, std::string>>()> cluster;
  // An index below the count, drawn uniformly.
  std::function<std::size_t(std::size_t count)> draw;
};
// The system clock, `read_cluster_nodes()` and a thread-local generator.
PlannerServices default_planner_services();

boost::asio::awaitable<std::expected<void, std::string>> process_job_runs(
    const PlannerSettings& settings, const ScheduledJob& job,
    const PlannerServices& services = default_planner_services());

inline constexpr std::string_view kLastScheduled =
    "SELECT MAX(scheduled_at) AS last_scheduled FROM cx_scheduler_job_runs "
    "WHERE job_uuid = $1::uuid AND scheduled_at > NOW() - ($2::bigint * INTERVAL '1 minute')";

inline constexpr std::string_view kInsertJobRun =
    "WITH concurrency_check AS ("
    " SELECT COUNT(*)::int AS running_count FROM cx_scheduler_job_runs"
    " WHERE job_uuid = $1::uuid AND target_worker = $6 AND status IN ('pending', 'running'))"
    " INSERT INTO cx_scheduler_job_runs (job_uuid, organization_uuid, run_group_uuid,"
    " scheduled_at, scheduled_by, target_worker, status, attempt)"
    " SELECT $1::uuid, $2::uuid, $3::uuid, $4::timestamptz, $5::text, $6::text, 'pending', 0"
    " FROM concurrency_check"
    " WHERE running_count < $7::int"
    " AND NOT EXISTS (SELECT 1 FROM cx_scheduler_job_runs WHERE job_uuid = $1::uuid"
    " AND scheduled_at = $4::timestamptz AND target_worker = $6::text)"
    " RETURNING uuid";

}  // namespace corvane::scheduler
