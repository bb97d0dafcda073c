#pragma once
// One cron tick of a self-hosted node: the process-wide limit of parallel ticks, the minute claim
// in `cx_scheduler_ticks` (keyed by the database's minute, so that one node of a group sharing the
// scheduler database runs it), the run of the interface against the current configuration, and
// the hand-off of its outcome to the run history.
//
// A tick is at most once: a node that dies after claiming a minute and before its run ends loses
// that run; no other node runs the minute again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/async_semaphore.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::config {
struct IntegrationConfig;
}
namespace corvane::telemetry {
class ApiCounter;
struct ApiCounterLabels;
}
namespace corvane::runners {
struct RunServices;
}

namespace corvane::scheduler {

inline constexpr std::int64_t kResumeLeaseSecs = 300;

// The lease of the suspended runs one resumer pass claims: how long a claim keeps a run from other
// claims, and how often the pass moves the leases of its runs not finished yet forward again.
struct ResumeLease {
  std::int64_t secs = kResumeLeaseSecs;
  std::chrono::steady_clock::duration renewal = std::chrono::seconds(60);
};

// What scheduled and resumed runs of a self-hosted node run with.
struct SelfHostedContext {
  std::shared_ptr<const runners::RunServices> services;
  // The process's request counter; null records nothing.
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  ResumeLease lease;
};

// The scheduler database: set once by the server's start-up, with its pool or none ("no
// database"). Later calls change nothing.
void set_scheduler_db(std::optional<postgres::PgPool> pool);
// The pool; null while unset or without a database (ticks then run unclaimed).
const postgres::PgPool* scheduler_db_pool();

// CORVANE__WORKER_MAX_PARALLEL_JOBS: an unsigned decimal with an optional "+"; unset, empty or
// anything else gives 5; 0 gives no permits; values above 2^61 - 1 are held to it.
std::uint64_t parallel_jobs_from(std::optional<std::string_view> value);
std::uint64_t parallel_jobs_from_env();

// The limit of running ticks, created on first use from the variable above.
core::AsyncSemaphore& tick_semaphore();

// The loaded configuration of that name, or null; of several files of one name, the first by path
// (the one whose schedules desired_jobs_from_registry gives).
std::shared_ptr<const config::IntegrationConfig> find_loaded_config(std::string_view name);

// The labels of the usage counters of scheduled and resumed runs.
telemetry::ApiCounterLabels schedule_counter_labels(std::string organization,
                                                      std::string configuration,
                                                      std::string environment, std::string mode,
                                                      std::string region);
// Records "config_run"/"ms" with the milliseconds, then "config_run"/<latency bin> with 1.
void record_run_duration(telemetry::ApiCounter* counter,
                         const telemetry::ApiCounterLabels& labels, std::uint64_t millis);

// The node's name in claims: its host name.
std::string claim_node_name();

// The organisation a scheduled run runs for: the process's organisation when it has one (an
// empty text stays empty), else the nil UUID.
std::string scheduled_run_organization(const runners::RunServices& services);

// Whether this node may run the tick: yes without a database; otherwise yes when the claim
// inserted its row, no when another claim holds the minute or the statement failed (logged).
boost::asio::awaitable<bool> claim_tick(const postgres::PgPool* pool, std::string config_name,
                                        std::string interface_name, std::string claimed_by);

// The result of a scheduled run: the answer body and its status.
struct ScheduledRunResult {
  boost::json::value data;
  std::optional<std::uint16_t> http_code;
};

// Runs the interface of the named configuration as it is loaded now, or gives why it could not
// be prepared. May throw what the run throws.
boost::asio::awaitable<std::expected<ScheduledRunResult, std::string>> run_scheduled_interface(
    const SelfHostedContext& context, std::string config_name, std::string interface_name);

// The whole tick: claim, run, classification, history. Holds the permit to its end.
boost::asio::awaitable<void> run_scheduled_job(SelfHostedContext context, std::string config_name,
                                               std::string interface_name,
                                               core::SemaphorePermit permit);

// A firing: takes a permit without waiting and starts the tick detached on `executor`, or warns
// "at concurrency limit, skipping scheduled tick" and drops the firing.
void start_scheduled_tick(const boost::asio::any_io_executor& executor,
                          const SelfHostedContext& context, std::string config_name,
                          std::string interface_name);

// The minute-claim statement.
inline constexpr std::string_view kClaimTick = R"(
        INSERT INTO cx_scheduler_ticks (config_name, interface_name, scheduled_minute, claimed_by)
        VALUES ($1, $2, date_trunc('minute', now()), $3)
        ON CONFLICT (config_name, interface_name, scheduled_minute) DO NOTHING
        RETURNING 1 AS won
    )";

}  // namespace corvane::scheduler
