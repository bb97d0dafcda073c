#pragma once
// The managed scheduler's two background tasks, run on every node and working only on the primary
// of a healthy replication cluster: the scheduler cycle (every 30 s) that turns enabled jobs into
// pending job runs, and the job schedule update (every 2 s) that keeps `cx_scheduler_jobs` in
// step with the deployed staging and production revisions.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "records/scheduler_rows.hpp"
#include "scheduler/planner.hpp"

namespace corvane::managed_mode {

// The first node named like `host` decides: primary only when its type is exactly "primary".
bool is_primary_node(const std::vector<records::RepMgrNodeStatus>& nodes, std::string_view host);

// The cycle's settings: host name, lookahead 3 minutes, CORVANE__SCHEDULER_MAX_CONCURRENCY.
scheduler::PlannerSettings scheduler_cycle_config();

inline constexpr std::string_view kClearDisabledJobNextRuns =
    "UPDATE cx_scheduler_jobs j SET next_run = NULL, updated_at = NOW() "
    "FROM cx_configuration_revisions r, cx_configurations c "
    "WHERE j.revision_uuid = r.uuid AND j.config_uuid = c.uuid AND j.next_run IS NOT NULL "
    "AND (c.enabled = false OR "
    "r.config_json->'interfaces'->j.interface_name->'schedule'->>'enabled' <> 'true')";

inline constexpr std::string_view kSelectJobsNeedingRuns =
    "SELECT j.uuid, j.config_uuid, j.organization_uuid, j.revision_uuid, j.environment, "
    "j.interface_name, j.next_run, "
    "r.config_json->'interfaces'->j.interface_name->'schedule' AS schedule "
    "FROM cx_scheduler_jobs j "
    "JOIN cx_configuration_revisions r ON j.revision_uuid = r.uuid "
    "JOIN cx_configurations c ON j.config_uuid = c.uuid "
    "WHERE c.enabled = true "
    "AND r.config_json->'interfaces'->j.interface_name->'schedule'->>'enabled' = 'true'";

// One statement: the schedules of every staging and production revision, the pending and running
// runs of jobs whose schedule is gone deleted, the jobs upserted, the jobs without a schedule
// deleted. A schedule's `enabled` text that is no boolean word reads as NULL instead of failing
// the statement for every organization.
std::string_view update_job_schedules_statement();

// One scheduler cycle.
boost::asio::awaitable<std::expected<void, std::string>> materialize_job_runs(
    const scheduler::PlannerSettings& config,
    const scheduler::PlannerServices& services = scheduler::default_planner_services());

// One job schedule update.
boost::asio::awaitable<std::expected<void, std::string>> update_job_schedules(
    const scheduler::PlannerServices& services = scheduler::default_planner_services());

// The endless tasks (first turn at once; missed ticks caught up).
boost::asio::awaitable<void> run_scheduler_cycle_task();
boost::asio::awaitable<void> run_job_schedule_update_task();

}  // namespace corvane::managed_mode
