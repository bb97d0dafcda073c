/*
 * Turns one job's cron schedule into pending run rows for the near future, in a single coroutine:
 * it parses the expression, looks up the last planned time, chooses the target workers, then makes
 * one insert per due time and target. Nothing is written until the expression, the cluster and the
 * run mode have been accepted, so those failures leave no rows. The clock, the cluster view and
 * the random draw come in through the services, the database through the control-plane pool.
 * Successive calls may cover the same minutes, since the insert statement turns away a row that
 * already exists.
 */
#include "scheduler/planner.hpp"

#include <cstdlib>
#include <random>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/cron.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/unicode_text.hpp"
#include "core/uuid.hpp"
#include "postgres/pool_slots.hpp"
#include "scheduler/cron_schedule.hpp"
#include "scheduler/events.hpp"
#include "scheduler/settings.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {
namespace {

using events::kSchedulerTarget;
constexpr std::string_view kNoDatabase = "Database not initialized";

std::unexpected<std::string> failure(std::string message) { return std::unexpected(std::move(message)); }

// Keeps the order of the cluster view. The result is empty when no node is active, which the
// caller has to rule out before drawing from it.
std::vector<std::string> active_workers(const ClusterStatus& cluster) {
  std::vector<std::string> workers;
  for (const auto& node : cluster.nodes) {
    if (node.active) workers.push_back(node.node_name);
  }
  return workers;
}

}  // namespace

// The bounds passed are those of int32, so a value within them survives the cast. A cap of zero or
// below would stop planning, because the insert requires the running count to be less than the
// limit.
std::int32_t concurrency_cap_from_env() {
  return static_cast<std::int32_t>(
      signed_setting("CORVANE__SCHEDULER_MAX_CONCURRENCY", 10, INT32_MIN, INT32_MAX));
}

PlannerServices default_planner_services() {
  PlannerServices services;
  services.now = [] { return std::chrono::system_clock::now(); };
  services.cluster = [] { return read_cluster_nodes(); };
  services.draw = [](std::size_t count) {
    // One generator per thread, since a standard engine must not be used by two threads at once.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The bounds are inclusive: a count of 3 gives 0, 1 or 2. A count of 0 would wrap around to
    // the largest size_t, so callers pass a non-empty list's size.
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    return pick(generator);
  };
  return services;
}

// The arguments are references kept across suspensions, so they must live until the coroutine
// completes. Defaulted services are a temporary that lasts to the end of the calling expression:
// await the call within that same expression, or pass services of your own.
boost::asio::awaitable<std::expected<void, std::string>> process_job_runs(
    const PlannerSettings& settings, const ScheduledJob& job, const PlannerServices& services) {
  const auto& schedule = job.schedule;
  const std::string trimmed(text::trim_unicode_whitespace(schedule.cron));
  auto expression = cron::parse(trimmed);
  if (!expression) {
    auto with_seconds = cron::parse("0 " + trimmed);
    if (!with_seconds) {
      co_return failure(fmt::format("Failed to parse cron expression '{}': {}", trimmed,
                                    with_seconds.error()));
    }
    expression = std::move(with_seconds);
  }
  const std::int32_t schedule_limit = schedule.max_concurrency.value_or(1);
  const auto* zone = zone_or_utc(schedule.timezone ? std::optional<std::string_view>(*schedule.timezone)
                                                   : std::nullopt);
  const auto now = std::chrono::floor<std::chrono::seconds>(services.now());
  const auto lookahead = std::chrono::minutes(settings.lookahead_minutes);
  const auto end = now + lookahead;

  const std::string job_uuid = to_string(job.row.uuid);
  const auto* pool = postgres::control_plane_pool();
  if (!pool) co_return failure(std::string(kNoDatabase));
  // The query looks back twice the lookahead by the database's clock, while the test below uses
  // this process's clock and a single lookahead. MAX yields a row even when nothing matches, with
  // a null time, hence the check for a value.
  auto looking = postgres::pg_query_json(
      *pool, std::string(kLastScheduled),
      {boost::json::value(job_uuid), boost::json::value(settings.lookahead_minutes * 2)});
  auto looked = co_await std::move(looking);
  if (!looked) co_return failure(std::move(looked.error()));
  auto last_rows = records::deserialize_last_scheduled_row_from_value(boost::json::value(std::move(*looked)));
  if (!last_rows) co_return failure(std::move(last_rows.error()));
  std::chrono::sys_seconds start = now;
  if (!last_rows->empty() && last_rows->front().last_scheduled) {
    const auto last =
        std::chrono::floor<std::chrono::seconds>(last_rows->front().last_scheduled->at);
    // Planning resumes after the last planned time, which may lie ahead. With now 12:00, a
    // lookahead of 3 and a last time of 12:02, an every-minute job tries just 12:03; a last time
    // of 11:56 is too old and the start stays at 12:00.
    if (last > now - lookahead) start = last;
  }

  // Shared by the rows this call inserts, across due times and workers.
  const Uuid run_group = new_uuid_v7();
  auto reading = services.cluster();
  auto cluster = co_await std::move(reading);
  if (!cluster) co_return failure(std::move(cluster.error()));
  if (!cluster->final_status) co_return failure("Cluster not healthy - final_status is false");
  const auto workers = active_workers(*cluster);
  if (workers.empty()) co_return failure("No active workers available");

  std::vector<std::string> targets;
  const std::string mode = schedule.run_mode.value_or("any_node");
  if (mode == "any_node") {
    targets.push_back(workers[services.draw(workers.size())]);
  } else if (mode == "all_nodes") {
    targets = workers;
  } else if (mode == "specific_node") {
    if (!schedule.target_node) co_return failure("target_node required for specific_node mode");
    if (std::find(workers.begin(), workers.end(), *schedule.target_node) == workers.end()) {
      co_return failure(fmt::format("Target node '{}' is not active or available", *schedule.target_node));
    }
    targets.push_back(*schedule.target_node);
  } else if (mode == "per_region") {
    if (!schedule.target_region) co_return failure("target_region required for per_region mode");
    // This second read may differ from the view checked above, so the active flag is tested again
    // and an empty result is refused.
    auto again = services.cluster();
    auto regional = co_await std::move(again);
    if (!regional) co_return failure(std::move(regional.error()));
    for (const auto& node : regional->nodes) {
      if (node.active && node.location == *schedule.target_region) targets.push_back(node.node_name);
    }
    if (targets.empty()) {
      co_return failure(fmt::format("No active nodes in region '{}'", *schedule.target_region));
    }
  } else {
    co_return failure(fmt::format("Unknown run_mode: {}", mode));
  }

  // With a cap of 10, a schedule limit of -1 gives 10, 25 gives 10, and an absent one gives 1. A
  // limit of 0 lets no row in.
  const std::int32_t limit = schedule_limit == -1 ? settings.concurrency_cap
                                                  : std::min(settings.concurrency_cap, schedule_limit);
  const std::string organization = to_string(job.row.organization_uuid);
  const std::string group = to_string(run_group);
  std::uint64_t total_created = 0;
  std::uint64_t total_skipped = 0;
  std::chrono::sys_seconds cursor = start;
  for (;;) {
    const auto due = next_due(*expression, zone, cursor);
    if (!due || *due > end) break;
    // Moving the cursor before the test below is what makes the loop advance past times that are
    // skipped.
    cursor = *due;
    // The start can lie before now, when the last planned time is a recent past one; those times
    // are passed over, not caught up.
    if (*due <= now) continue;
    const std::string scheduled_at =
        rfc3339::format_utc(*due, rfc3339::Fraction::Auto, rfc3339::UtcMark::PlusZeros);
    std::uint64_t created = 0;
    std::uint64_t skipped = 0;
    // The inserts run one after another, so the limit check of a later one can count the rows of
    // earlier ones. An error ends the call, and nothing here undoes the inserts already made.
    for (const auto& worker : targets) {
      const auto* insert_pool = postgres::control_plane_pool();
      if (!insert_pool) co_return failure(std::string(kNoDatabase));
      auto inserting = postgres::pg_query_json(
          *insert_pool, std::string(kInsertJobRun),
          {boost::json::value(job_uuid), boost::json::value(organization), boost::json::value(group),
           boost::json::value(scheduled_at), boost::json::value(settings.node_host_name),
           boost::json::value(worker), boost::json::value(limit)});
      auto inserted = co_await std::move(inserting);
      if (!inserted) co_return failure(std::move(inserted.error()));
      // No returned row means the statement declined: the worker is at its limit or the row
      // exists, and the two are not told apart. With a limit of 1, a pending 12:01 run makes 12:02
      // count as skipped.
      if (inserted->empty()) {
        ++skipped;
      } else {
        ++created;
      }
    }
    total_created += created;
    total_skipped += skipped;
    if (created > 0 || skipped > 0) {
      CORVANE_DEBUG(kSchedulerTarget, "processed job run", {"job_uuid", job_uuid},
                    {"interface_name", job.row.interface_name}, {"scheduled_at", scheduled_at},
                    {"created", created}, {"skipped", skipped});
    }
  }
  if (total_created > 0 || total_skipped > 0) {
    // The max_concurrency logged is the schedule's own value, not the limit after the cap.
    CORVANE_INFO(kSchedulerTarget, "processed job runs", {"job_uuid", job_uuid},
                 {"interface_name", job.row.interface_name}, {"run_group_uuid", group},
                 {"total_created", total_created}, {"total_skipped", total_skipped},
                 {"max_concurrency", schedule_limit});
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::scheduler
