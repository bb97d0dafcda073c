/*
 * Runs two endless loops that have only the database in common. run_job_schedule_update_task
 * brings cx_scheduler_jobs in line with the configuration revisions every 2 seconds;
 * run_scheduler_cycle_task selects jobs that need runs every 30 seconds and passes them to the
 * planner. Both read the cluster status first, fail when it is unhealthy, and return success
 * without querying the control-plane pool on a node that is not the primary. Errors travel back as
 * text to the loop, which logs them and tries again on the next tick.
 */
#include "managed_mode/scheduler_cycle.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"

namespace corvane::managed_mode {

namespace {

constexpr const char* kSchedulerTarget = "corvane_scheduler::managed_scheduler";
constexpr const char* kModeTarget = "corvane_run_modes::managed";

using Clock = std::chrono::steady_clock;

// "Database not initialized" and friends come from here; the health gate is shared.
std::expected<void, std::string> cluster_gate(const scheduler::ClusterStatus& status,
                                              std::string_view unhealthy_message) {
  if (status.final_status) return {};
  CORVANE_WARN(kSchedulerTarget, unhealthy_message,
               {"all_standbys_same_upstream", status.all_standbys_same_upstream},
               {"all_nodes_active", status.all_nodes_active},
               {"single_primary", status.single_primary}, {"final_status", status.final_status});
  return std::unexpected(std::string("Cluster not healthy"));
}

// A node without a host name becomes "unknown", which is_primary_node treats as not primary unless
// a node carries that very name.
std::string host() {
  const std::string& name = host_name();
  return name.empty() ? std::string("unknown") : name;
}

// The rows of a list query: the whole array first, and when that fails, the first row (so the
// failure names what the first attempt met).
std::expected<std::vector<records::JobRow>, std::string> job_rows(boost::json::array rows) {
  // Copied before `rows` is moved from; an empty array gives null.
  boost::json::value first = rows.empty() ? boost::json::value(nullptr) : rows.front();
  auto all = records::deserialize_job_row_from_value(boost::json::value(std::move(rows)));
  if (all) return all;
  auto again = records::deserialize_job_row_from_value(first);
  if (again) return again;
  return std::unexpected(std::move(again.error()));
}

// A ticker: the first tick at once, then every `period` after the start; missed ticks fire at
// once, one after another.
template <class Turn>
boost::asio::awaitable<void> tick_for_ever(std::chrono::milliseconds period, Turn turn) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await turn();
    // Advances from the planned time. With a 2 s period and a first turn of 5 s, the ticks planned
    // for 2 s and 4 s start late, back to back, and the one for 6 s is on time again if they are
    // short.
    next += period;
  }
}

}  // namespace

// The first node with exactly this name decides; a host missing from the list is not primary.
bool is_primary_node(const std::vector<records::RepMgrNodeStatus>& nodes, std::string_view host) {
  for (const auto& node : nodes) {
    if (node.node_name == host) return node.type == "primary";
  }
  return false;
}

// The host name is fixed when the settings are built, so the planning loop keeps one name for its
// whole life, while update_job_schedules asks again each cycle.
scheduler::PlannerSettings scheduler_cycle_config() {
  return scheduler::PlannerSettings{host(), 3, scheduler::concurrency_cap_from_env()};
}

// Builds the text on the first call and keeps it in a static, so the returned view stays valid
// afterwards.
std::string_view update_job_schedules_statement() {
  static const std::string statement = [] {
    // The boolean words PostgreSQL reads (any case, unique prefixes, surrounding blanks); any
    // other text is NULL rather than an error.
    const std::string enabled_text =
        "acr.config_json->'interfaces'->interface_key->'schedule'->>'enabled'";
    // For example ' Yes ' gives true and 'of' gives false, while 'o' fits neither list and gives
    // NULL, as it could begin on or off.
    const std::string enabled =
        "CASE WHEN " + enabled_text + " ~* '^\\s*(t|tr|tru|true|y|ye|yes|on|1)\\s*$' THEN true "
        "WHEN " + enabled_text + " ~* '^\\s*(f|fa|fal|fals|false|n|no|of|off|0)\\s*$' THEN false "
        "END";
    // Lists the scheduled interfaces of the revision that `column` points to. The inner join drops
    // configurations whose column is NULL: with staging set and production NULL, just the staging
    // rows appear, and leftover production jobs are then removed. A schedule that is switched off
    // is still listed, since the filter asks only whether the key exists. `column` is pasted in as
    // an identifier, so it must stay a fixed text from this code.
    auto selection = [&](std::string_view column, std::string_view environment) {
      // The CASE repeats the WHERE test because jsonb_object_keys raises an error on a non-object,
      // and PostgreSQL may expand the keys before it filters.
      return "SELECT ac.uuid AS config_uuid, ac.organization_uuid, ac." + std::string(column) +
             " AS revision_uuid, '" + std::string(environment) +
             "'::text AS environment, interface_key AS interface_name, "
             "acr.config_json->'interfaces'->interface_key->'schedule'->>'cron' AS cron, " +
             enabled + " AS enabled "
             "FROM cx_configurations ac JOIN cx_configuration_revisions acr ON ac." +
             std::string(column) +
             " = acr.uuid "
             "CROSS JOIN LATERAL jsonb_object_keys(CASE WHEN jsonb_typeof(acr.config_json->"
             "'interfaces') = 'object' THEN acr.config_json->'interfaces' ELSE '{}'::jsonb END) "
             "AS interface_key "
             "WHERE jsonb_typeof(acr.config_json->'interfaces') = 'object' "
             "AND jsonb_exists(acr.config_json->'interfaces'->interface_key, 'schedule')";
    };
    // PostgreSQL runs the parts against one snapshot and completes the modifying ones even though
    // nothing reads their output. Runs of a vanished job are deleted only while pending or
    // running. The environment in the conflict key keeps staging and production rows apart, which
    // matters because DO UPDATE fails if one command hits the same row twice. The closing DELETE
    // uses the same three-column match as the run clean-up, so the two must change together.
    return "WITH all_schedules AS (" + selection("staging", "staging") + " UNION ALL " +
           selection("production", "production") +
           "), deleted_runs AS (DELETE FROM cx_scheduler_job_runs WHERE job_uuid IN ("
           "SELECT j.uuid FROM cx_scheduler_jobs j WHERE NOT EXISTS (SELECT 1 FROM all_schedules s "
           "WHERE s.config_uuid = j.config_uuid AND s.environment = j.environment "
           "AND s.interface_name = j.interface_name)) AND status IN ('pending', 'running') "
           "RETURNING job_uuid), upserted AS (INSERT INTO cx_scheduler_jobs (config_uuid, "
           "organization_uuid, revision_uuid, environment, interface_name, created_at, updated_at) "
           "SELECT config_uuid, organization_uuid, revision_uuid, environment, interface_name, "
           "NOW(), NOW() FROM all_schedules "
           "ON CONFLICT (config_uuid, environment, interface_name) DO UPDATE SET "
           "revision_uuid = EXCLUDED.revision_uuid, organization_uuid = EXCLUDED.organization_uuid, "
           "updated_at = NOW() RETURNING uuid) "
           "DELETE FROM cx_scheduler_jobs j WHERE NOT EXISTS (SELECT 1 FROM all_schedules s "
           "WHERE s.config_uuid = j.config_uuid AND s.environment = j.environment "
           "AND s.interface_name = j.interface_name)";
  }();
  return statement;
}

// An error from the status, the pool or a query ends the cycle; a failure to plan one job is only
// logged, and the cycle still counts as successful.
boost::asio::awaitable<std::expected<void, std::string>> materialize_job_runs(
    const scheduler::PlannerSettings& config, const scheduler::PlannerServices& services) {
  const auto started = Clock::now();
  auto reading = services.cluster();
  auto cluster = co_await std::move(reading);
  if (!cluster) co_return std::unexpected(std::move(cluster.error()));
  if (auto gate = cluster_gate(*cluster, "skipping job materialization - cluster not healthy");
      !gate) {
    co_return gate;
  }
  if (!is_primary_node(cluster->nodes, config.node_host_name)) {
    CORVANE_TRACE(kSchedulerTarget, "skipping job materialization - not primary node",
                  {"current_node", config.node_host_name});
    // Success, not an error: being a standby is a normal state, so the task logs no failure for
    // it.
    co_return std::expected<void, std::string>{};
  }
  // Asked for after the primary check, so a standby without a pool does not fail.
  const auto* pool = postgres::control_plane_pool();
  if (pool == nullptr) co_return std::unexpected(std::string("Database not initialized"));

  // Awaited before the selection so that the jobs picked reflect it; if it fails, no job is
  // planned in this cycle.
  auto clearing = postgres::pg_query_json(*pool, std::string(kClearDisabledJobNextRuns), {});
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));

  auto selecting = postgres::pg_query_json(*pool, std::string(kSelectJobsNeedingRuns), {});
  auto selected = co_await std::move(selecting);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  auto rows = job_rows(std::move(*selected));
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  std::vector<scheduler::ScheduledJob> jobs;
  jobs.reserve(rows->size());
  for (auto& row : *rows) {
    config::JsonValueDeserializer d(row.schedule);
    config::Schedule schedule;
    // A row with an unreadable schedule is left out, so it neither stops the other jobs nor enters
    // the count below.
    if (!config::read_value(d, schedule)) continue;
    jobs.push_back(scheduler::ScheduledJob{std::move(schedule), std::move(row)});
  }
  std::uint64_t active = 0;
  for (const auto& node : cluster->nodes) active += node.active ? 1 : 0;
  CORVANE_INFO(kSchedulerTarget, "found jobs needing runs",
               {"count", static_cast<std::uint64_t>(jobs.size())},
               {"lookahead_minutes", config.lookahead_minutes}, {"active_nodes", active});

  // One job at a time: the next starts after the previous has been planned or its error logged.
  for (const auto& job : jobs) {
    auto planning = scheduler::process_job_runs(config, job, services);
    auto planned = co_await std::move(planning);
    if (!planned) {
      const std::string job_uuid = to_string(job.row.uuid);
      CORVANE_ERROR(kSchedulerTarget, "failed to create runs for job", {"job_uuid", job_uuid},
                    {"interface_name", job.row.interface_name}, {"error", planned.error()});
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  CORVANE_INFO(kSchedulerTarget, "job run materialization complete",
               {"duration_ms", static_cast<std::uint64_t>(elapsed)});
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> update_job_schedules(
    const scheduler::PlannerServices& services) {
  const auto started = Clock::now();
  auto reading = services.cluster();
  auto cluster = co_await std::move(reading);
  if (!cluster) co_return std::unexpected(std::move(cluster.error()));
  if (!cluster->final_status) {
    CORVANE_WARN(kModeTarget, "skipping job schedules update - cluster not healthy",
                 {"all_standbys_same_upstream", cluster->all_standbys_same_upstream},
                 {"all_nodes_active", cluster->all_nodes_active},
                 {"single_primary", cluster->single_primary},
                 {"final_status", cluster->final_status});
    co_return std::unexpected(std::string("Cluster not healthy"));
  }
  const std::string current = host();
  if (!is_primary_node(cluster->nodes, current)) {
    CORVANE_TRACE(kModeTarget, "skipping job schedules update - not primary node",
                  {"current_node", current});
    co_return std::expected<void, std::string>{};
  }
  const auto* pool = postgres::control_plane_pool();
  if (pool == nullptr) co_return std::unexpected(std::string("Database not initialized"));
  auto updating = postgres::pg_query_json(*pool, std::string(update_job_schedules_statement()), {});
  auto updated = co_await std::move(updating);
  // The sync is a single statement, so on failure PostgreSQL leaves jobs and runs as they were.
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  const auto elapsed = Clock::now() - started;
  CORVANE_TRACE(kModeTarget, "job schedules updated successfully",
                {"duration_ms", static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                                        .count())},
                {"duration_micros", static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<std::chrono::microseconds>(elapsed)
                                            .count())});
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> run_scheduler_cycle_task() {
  const scheduler::PlannerSettings config = scheduler_cycle_config();
  const scheduler::PlannerServices services = scheduler::default_planner_services();
  // The lambda captures `config` and `services` by reference. They live in this coroutine's frame,
  // which the co_await below keeps alive while the ticker runs, so the ticker must be awaited here
  // and not spawned on its own.
  auto turn = [&]() -> boost::asio::awaitable<void> {
    auto cycle = materialize_job_runs(config, services);
    auto done = co_await std::move(cycle);
    if (done) {
      CORVANE_TRACE(kModeTarget, "scheduler cycle completed successfully");
    } else {
      CORVANE_ERROR(kModeTarget, "scheduler cycle failed", {"error", done.error()},
                    {"will_retry", true});
    }
  };
  co_await tick_for_ever(std::chrono::seconds(30), turn);
}

boost::asio::awaitable<void> run_job_schedule_update_task() {
  const scheduler::PlannerServices services = scheduler::default_planner_services();
  auto turn = [&]() -> boost::asio::awaitable<void> {
    auto cycle = update_job_schedules(services);
    auto done = co_await std::move(cycle);
    if (done) {
      CORVANE_TRACE(kModeTarget, "scheduler jobs update cycle completed successfully");
    } else {
      CORVANE_ERROR(kModeTarget, "scheduler jobs update cycle failed", {"error", done.error()},
                    {"will_retry", true});
    }
  };
  // The ticker awaits each turn, so an update longer than 2 s delays the next one instead of
  // running beside it.
  co_await tick_for_ever(std::chrono::seconds(2), turn);
}

}  // namespace corvane::managed_mode
