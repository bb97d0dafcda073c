#pragma once
// Attaching the scheduler's PostgreSQL database (CORVANE__DATABASE_URL) before the cron scheduler
// starts: bounded retries, the run-history and tick tables, the purge of old ticks, and handing
// the pool to the durable run store. Without the database the node schedules on its own.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_pool.hpp"

namespace corvane::scheduler {

inline constexpr const char* kRunHistoryTable =
    "CREATE TABLE IF NOT EXISTS cx_scheduler_run_history ("
    "uuid UUID PRIMARY KEY DEFAULT gen_random_uuid(), "
    "config_name TEXT NOT NULL, "
    "interface_name TEXT NOT NULL, "
    "environment TEXT NOT NULL, "
    "started_at TIMESTAMPTZ NOT NULL, "
    "finished_at TIMESTAMPTZ NOT NULL, "
    "duration_ms BIGINT NOT NULL, "
    "status TEXT NOT NULL, "
    "http_status_code SMALLINT, "
    "error TEXT, "
    "result_size_bytes BIGINT)";
inline constexpr const char* kTicksTable =
    "CREATE TABLE IF NOT EXISTS cx_scheduler_ticks ("
    "config_name TEXT NOT NULL, "
    "interface_name TEXT NOT NULL, "
    "scheduled_minute TIMESTAMPTZ NOT NULL, "
    "claimed_by TEXT NOT NULL, "
    "claimed_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "PRIMARY KEY (config_name, interface_name, scheduled_minute))";
inline constexpr const char* kPurgeTicks =
    "DELETE FROM cx_scheduler_ticks WHERE scheduled_minute < now() - interval '2 days'";

struct SchedulerStoreOptions {
  // Offers the pool to the durable run store (which keeps the first pool it gets) and creates its
  // table; the error text is reported after "deferred runs table: ". None: nothing to attach.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(postgres::PgPool)>
      attach_run_store;
  // The wait after failed attempt n is n times this.
  std::chrono::milliseconds retry_unit{1000};
};

inline constexpr int kSchedulerStoreAttempts = 5;

// The set-up's error texts: the failing step's error after the step's fixed prefix.
std::string connect_failed(std::string error);             // "connect failed: "
std::string tick_table_failed(std::string_view error);     // "tick coordination table: "
std::string deferred_runs_failed(std::string error);       // "deferred runs table: "
std::string run_history_failed(std::string_view error);    // "run history table: "

// The ERROR event of a clustered node whose every attempt to reach its database failed; the
// caller then ends the process with status 1.
void log_database_unreachable_clustered(std::string_view error, int attempts);

// The scheduler's pool, or nothing when the node schedules locally: CORVANE__DATABASE_URL unset,
// or unreachable after five attempts without CORVANE__CLUSTERED. Unreachable with
// CORVANE__CLUSTERED set ends the process with status 1 so that its orchestrator restarts it.
boost::asio::awaitable<std::optional<postgres::PgPool>> set_up_scheduler_store(
    SchedulerStoreOptions options);

// One attempt: pool, both tables, purge, run store; the error names the failing step.
boost::asio::awaitable<std::expected<postgres::PgPool, std::string>> scheduler_store_attempt(
    std::string url, const SchedulerStoreOptions& options);

}  // namespace corvane::scheduler
