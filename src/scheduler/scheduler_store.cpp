/*
 * Brings up the scheduler's PostgreSQL store with a bounded number of tries.
 * set_up_scheduler_store calls scheduler_store_attempt until one succeeds, and each attempt starts
 * over with a new pool and repeats every step, which the IF NOT EXISTS tables and the purge allow.
 * The error text of the last attempt goes into the final log event. After that, a clustered node
 * ends its process, while any other goes on without a pool.
 */
#include "scheduler/scheduler_store.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/types/database.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"

namespace corvane::scheduler {
namespace {

constexpr std::string_view target = "corvane_scheduler::self_hosted";

constexpr std::string_view kExitMessage =
    "cannot reach CORVANE__DATABASE_URL after every attempt, and CORVANE__CLUSTERED is set. "
    "Without it this node cannot claim ticks and would run every scheduled job on its own, "
    "duplicating its peers. Exiting so the orchestrator can restart it.";
constexpr std::string_view kContinueMessage =
    "cannot reach CORVANE__DATABASE_URL after every attempt \xE2\x80\x94 continuing WITHOUT it. "
    "Scheduler run history falls back to local files. Cross-node tick coordination is OFF: if "
    "this is a multi-node deployment, EVERY node will now run EVERY scheduled job. Set "
    "CORVANE__CLUSTERED=true to make this fatal instead.";

}  // namespace

std::string connect_failed(std::string error) { return "connect failed: " + std::move(error); }
std::string tick_table_failed(std::string_view error) {
  return "tick coordination table: " + std::string(error);
}
std::string deferred_runs_failed(std::string error) {
  return "deferred runs table: " + std::move(error);
}
std::string run_history_failed(std::string_view error) {
  return "run history table: " + std::string(error);
}

void log_database_unreachable_clustered(std::string_view error, int attempts) {
  CORVANE_ERROR(target, kExitMessage, {"error", error}, {"attempts", attempts});
}

// `options` is a reference, so the caller must keep it alive until the attempt has finished;
// set_up_scheduler_store holds it in its own frame.
boost::asio::awaitable<std::expected<postgres::PgPool, std::string>> scheduler_store_attempt(
    std::string url, const SchedulerStoreOptions& options) {
  config::Database database;
  database.conn_string = url;
  // The node's own store, which the egress policy never checks.
  auto build = postgres::build_pg_pool(std::move(database),
                                       postgres::PgPoolOptions{.reach = core::Reach::Node});
  auto pool = co_await std::move(build);
  if (!pool) co_return std::unexpected(connect_failed(std::move(pool.error())));

  auto history = postgres::pg_schema_statement(*pool, kRunHistoryTable);
  if (auto done = co_await std::move(history); !done) {
    co_return std::unexpected(run_history_failed(done.error()));
  }
  // The table has to exist before the purge, which would otherwise fail on a new database.
  auto ticks = postgres::pg_schema_statement(*pool, kTicksTable);
  if (auto done = co_await std::move(ticks); !done) {
    co_return std::unexpected(tick_table_failed(done.error()));
  }
  // Drops claims older than two days: an attempt at 06:00 on 3 March removes the tick of 05:59 on
  // 1 March. A failure here carries the same prefix as one in creating the table.
  auto purge = postgres::pg_simple_query(*pool, kPurgeTicks);
  if (auto done = co_await std::move(purge); !done) {
    co_return std::unexpected(tick_table_failed(done.error()));
  }
  // Comes last because the run store keeps the first pool it gets, so a pool is offered only once
  // the steps above have worked with it. It gets its own copy of the handle; the original is
  // returned below.
  if (options.attach_run_store) {
    auto attach = options.attach_run_store(*pool);
    if (auto done = co_await std::move(attach); !done) {
      co_return std::unexpected(deferred_runs_failed(std::move(done.error())));
    }
  }
  co_return std::move(*pool);
}

boost::asio::awaitable<std::optional<postgres::PgPool>> set_up_scheduler_store(
    SchedulerStoreOptions options) {
  // The program's one reading of both variables, shared with the other durable-store users.
  auto url = env::durable_store_url();
  // Without a URL there is nothing to retry, and the clustered check further down is not reached.
  if (!url) co_return std::nullopt;
  std::string last_error;
  for (int attempt = 1; attempt <= kSchedulerStoreAttempts; ++attempt) {
    auto op = scheduler_store_attempt(*url, options);
    auto pool = co_await std::move(op);
    if (pool) {
      CORVANE_INFO(target, "customer scheduler database connected", {"attempt", attempt});
      co_return std::move(*pool);
    }
    last_error = pool.error();
    // Leaves before the wait, as no attempt would follow it.
    if (attempt == kSchedulerStoreAttempts) break;
    CORVANE_WARN(target, "cannot reach CORVANE__DATABASE_URL \xE2\x80\x94 retrying",
                 {"error", last_error}, {"attempt", attempt}, {"of", kSchedulerStoreAttempts},
                 {"retry_in_secs", attempt});
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The wait grows with the attempt: with the default unit of one second it is 1, 2, 3 and 4
    // seconds, 10 in all, on top of the time the attempts take.
    timer.expires_after(options.retry_unit * attempt);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
  if (env::is_clustered()) {
    log_database_unreachable_clustered(last_error, kSchedulerStoreAttempts);
    // _Exit runs no destructors or exit handlers and need not flush C streams, so the event just
    // logged could be lost without this flush.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  CORVANE_ERROR(target, kContinueMessage, {"error", last_error},
                {"attempts", kSchedulerStoreAttempts});
  // With no pool to claim through, claim_tick grants every tick.
  co_return std::nullopt;
}

}  // namespace corvane::scheduler
