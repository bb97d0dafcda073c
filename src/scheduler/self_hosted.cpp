/*
 * Carries a cron tick of a self-hosted node from its start to its history record.
 * start_scheduled_tick takes a permit from a process-wide semaphore and spawns run_scheduled_job,
 * which claims the tick, has run_scheduled_interface load and run the configuration, and stores
 * the outcome. Claims and history share one database pool, kept in a slot that is set at most
 * once; while it is empty, ticks run unclaimed. The pool should therefore be set before the first
 * tick starts.
 */
#include "scheduler/self_hosted.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/types/config_tests.hpp"
#include "config/types/integration_config.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/system_info.hpp"
#include "core/unicode_text.hpp"
#include "telemetry/api_counter.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"
#include "loading/load_config.hpp"
#include "runners/interface_run.hpp"
#include "scheduler/events.hpp"
#include "scheduler/run_history.hpp"
#include "scheduler/settings.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {
namespace {

using events::kSelfHostedTarget;

constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";
constexpr std::uint64_t kDefaultParallelJobs = 5;
// 2^61 - 1, the upper bound parallel_jobs_from puts on a configured limit.
constexpr std::uint64_t kMostPermits = (std::uint64_t{1} << 61) - 1;

// `once` lets a single caller decide the pool, while the atomic pointer lets running jobs read it
// without a lock.
struct SchedulerDbSlot {
  std::once_flag once;
  std::atomic<const postgres::PgPool*> pool{nullptr};
};

// A static inside the function is built on first use, and safely so when several threads arrive
// together; it does not depend on the order in which other files' globals are set up.
SchedulerDbSlot& db_slot() {
  static SchedulerDbSlot slot;
  return slot;
}

// Negative durations become 0. This matters to run_scheduled_interface, which casts the result to
// an unsigned type, where -1 would turn into a huge number. 2,500,000 ns gives 2.
std::int64_t whole_millis(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}


}  // namespace

// The shared pointer keeps the configuration alive for its holder whatever the registry does
// afterwards. It may be null, so callers have to test it.
std::shared_ptr<const config::IntegrationConfig> find_loaded_config(std::string_view name) {
  return loading::config_registry().lookup()->config_named(name);
}

// The origin is fixed to "schedule"; everything else comes from the caller.
telemetry::ApiCounterLabels schedule_counter_labels(std::string organization,
                                                      std::string configuration,
                                                      std::string environment, std::string mode,
                                                      std::string region) {
  telemetry::ApiCounterLabels labels;
  labels.organization = std::move(organization);
  labels.configuration = std::move(configuration);
  labels.environment = std::move(environment);
  labels.mode = std::move(mode);
  labels.region = std::move(region);
  labels.origin = "schedule";
  return labels;
}

// Makes two records for one run: the milliseconds themselves under the unit "ms", and one under
// the latency bin they fall into. Without a counter it does nothing.
void record_run_duration(telemetry::ApiCounter* counter,
                         const telemetry::ApiCounterLabels& labels, std::uint64_t millis) {
  if (!counter) return;
  telemetry::record_api_counter(*counter, "config_run", "ms", labels, millis);
  telemetry::record_api_counter(*counter, "config_run", telemetry::latency_bin(millis), labels);
}

// The first call settles the matter for the whole process. A call with no pool counts as well, so
// a pool offered later is ignored.
void set_scheduler_db(std::optional<postgres::PgPool> pool) {
  auto& slot = db_slot();
  std::call_once(slot.once, [&] {
    // The pool is allocated once and not freed here, so a pointer handed out by scheduler_db_pool
    // stays valid for detached jobs too. The release store pairs with the acquire load there:
    // whoever sees the pointer sees a fully built pool.
    if (pool) slot.pool.store(new postgres::PgPool(std::move(*pool)), std::memory_order_release);
  });
}

const postgres::PgPool* scheduler_db_pool() {
  return db_slot().pool.load(std::memory_order_acquire);
}

// Unset or unparsable text falls back to the default, so "abc" gives 5 and "8" gives 8; a number
// beyond kMostPermits is lowered to it, not refused.
std::uint64_t parallel_jobs_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultParallelJobs;
  const auto parsed = text::parse_plain_u64(*value);
  if (!parsed) return kDefaultParallelJobs;
  return std::min(*parsed, kMostPermits);
}

std::uint64_t parallel_jobs_from_env() {
  const char* raw = std::getenv("CORVANE__WORKER_MAX_PARALLEL_JOBS");
  return parallel_jobs_from(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

// The variable is read at the first call only; changing it later has no effect on the running
// process.
core::AsyncSemaphore& tick_semaphore() {
  static core::AsyncSemaphore semaphore(static_cast<std::size_t>(parallel_jobs_from_env()));
  return semaphore;
}

std::string claim_node_name() { return host_name(); }

// The nil UUID takes the organization's place on a node without a default one, so the
// configuration and the counter labels always carry some value.
std::string scheduled_run_organization(const runners::RunServices& services) {
  if (services.default_org_id) return *services.default_org_id;
  return std::string(kNilUuid);
}

// Decides whether this node may run the tick. No pool means no peers to agree with through the
// database, so the answer is yes. Otherwise a returned row means the claim was won, and an empty
// result that it was not.
boost::asio::awaitable<bool> claim_tick(const postgres::PgPool* pool, std::string config_name,
                                        std::string interface_name, std::string claimed_by) {
  if (!pool) co_return true;
  auto op = postgres::pg_query_json(
      *pool, std::string(kClaimTick),
      {boost::json::value(config_name), boost::json::value(interface_name),
       boost::json::value(std::move(claimed_by))});
  auto rows = co_await std::move(op);
  if (!rows) {
    CORVANE_ERROR(kSelfHostedTarget,
                  "tick claim query failed; skipping this tick to avoid cross-node double-run",
                  {"error", rows.error()}, {"config_name", config_name},
                  {"interface_name", interface_name});
    // A failed query counts as a lost claim: a missed tick is preferred to the same job running on
    // two nodes.
    co_return false;
  }
  co_return !rows->empty();
}

// Prepares the configuration afresh for each run: the loaded one is copied, written out as YAML,
// expanded and read back, and only then run. Every foreseen failure comes back as text for the
// history; exceptions pass through to run_scheduled_job.
boost::asio::awaitable<std::expected<ScheduledRunResult, std::string>> run_scheduled_interface(
    const SelfHostedContext& context, std::string config_name, std::string interface_name) {
  auto stored = find_loaded_config(config_name);
  if (!stored) {
    co_return std::unexpected(fmt::format("config '{}' not found in store", config_name));
  }
  const std::string organization = scheduled_run_organization(*context.services);
  // The loaded object is const and shared with other users, so the organization is set on a
  // private copy.
  auto copy = std::make_shared<config::IntegrationConfig>(*stored);
  copy->cx_org_uuid = organization;
  auto text = config::serialize_integration_config_to_yaml(*copy);
  if (!text) co_return std::unexpected("failed to serialize config: " + text.error());

  auto options = loading::process_loader_options();
  // With no expand_globals hook, the serialized text is read back as it is, with no substitutions
  // noted.
  loading::ExpandedText expanded{std::move(*text), {}};
  if (options.expand_globals) {
    auto op = options.expand_globals(std::move(expanded.text), copy);
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(std::move(done.error()));
    expanded = std::move(*done);
  }
  auto read = config::read_integration_config_yaml_with_path(expanded.text);
  if (!read) {
    // Reader messages may quote the configuration's values, secrets among them.
    co_return std::unexpected("failed to parse interpolated config: " +
                              config::without_value(read.error().message, read.error().value));
  }
  // Its tests' failure texts name the markers whose values the loads put into them.
  config::note_substituted_values(*read, *copy, expanded.substituted);
  // Has to happen while `read` can still be changed; below it is moved into a shared const object.
  if (options.compile_plans) options.compile_plans(read->interfaces);
  if (!read->interfaces.contains(interface_name)) {
    co_return std::unexpected(fmt::format("interface '{}' not found in config '{}'",
                                          interface_name, config_name));
  }
  auto config = std::make_shared<const config::IntegrationConfig>(std::move(*read));

  const auto labels =
      schedule_counter_labels(organization, config_name, "local", "unmanaged", "unmanaged");
  // Counted only after all the early returns above, so a configuration that fails to load or lacks
  // the interface does not count as a run.
  if (context.api_counter) {
    telemetry::record_api_counter(*context.api_counter, "config_run", "count", labels);
  }
  // A steady clock is not affected by changes of the system time. It covers the interface run
  // alone, whereas the duration in the history also includes loading the configuration.
  const auto started = std::chrono::steady_clock::now();
  runners::RunRequest request;
  request.organization_uuid = organization;
  request.environment = "local";
  request.interface_name = interface_name;
  request.config = std::move(config);
  request.api_counter = context.api_counter;
  // A schedule is the node's own run: no client asked for it.
  request.input.caller = templates::RunCaller::Node;
  auto op = runners::run_interface(std::move(request), context.services);
  // When this throws, the duration below is not recorded, although the run has already been
  // counted.
  auto result = co_await std::move(op);
  const auto elapsed = static_cast<std::uint64_t>(
      whole_millis(std::chrono::steady_clock::now() - started));
  record_run_duration(context.api_counter.get(), labels, elapsed);
  co_return ScheduledRunResult{std::move(result.data), result.http_code};
}

// Everything is taken by value because the coroutine runs detached and outlives the call that
// started it. The permit stays with the job to its end, which is what bounds the number of jobs at
// work.
boost::asio::awaitable<void> run_scheduled_job(SelfHostedContext context, std::string config_name,
                                               std::string interface_name,
                                               core::SemaphorePermit permit) {
  // The claim comes before the start time and the first log event, so a tick left to a peer leaves
  // no history.
  auto claiming = claim_tick(scheduler_db_pool(), config_name, interface_name, claim_node_name());
  // Also false after a failed claim query, which claim_tick has logged by then.
  if (!co_await std::move(claiming)) {
    CORVANE_TRACE(kSelfHostedTarget, "tick claimed by another node, skipping",
                  {"config_name", config_name}, {"interface_name", interface_name});
    co_return;
  }
  ScheduledRunOutcome outcome;
  outcome.config_name = config_name;
  outcome.interface_name = interface_name;
  outcome.started_at = std::chrono::system_clock::now();
  CORVANE_INFO(kSelfHostedTarget, "executing scheduled job", {"config_name", config_name},
               {"interface_name", interface_name});

  // The run ends in one of three ways: an exception in `panic`, an error in `ran` or a result in
  // `ran`. `ran` is empty only when `panic` is set.
  std::optional<std::expected<ScheduledRunResult, std::string>> ran;
  std::exception_ptr panic;
  try {
    auto op = run_scheduled_interface(context, config_name, interface_name);
    ran = co_await std::move(op);
  } catch (...) {
    // Kept for later, since C++ allows no co_await inside a handler and a run that threw must
    // still reach the history write below.
    panic = std::current_exception();
  }
  outcome.finished_at = std::chrono::system_clock::now();
  // These are wall-clock times, which may be set back during a run: a start at 06:00:05 and an end
  // at 06:00:03 give 0, not -2 seconds.
  outcome.duration = outcome.finished_at > outcome.started_at
                         ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                               outcome.finished_at - outcome.started_at)
                         : std::chrono::nanoseconds(0);
  const std::int64_t duration_ms = whole_millis(outcome.duration);

  // Must be tested first: after an exception `ran` holds nothing, and the next branch dereferences
  // it.
  if (panic) {
    const std::string message = panic_text(panic);
    CORVANE_ERROR(kSelfHostedTarget, "scheduled job panicked", {"config_name", config_name},
                  {"interface_name", interface_name}, {"panic_message", message});
    outcome.status = "failed";
    outcome.error = message;
  } else if (!*ran) {
    CORVANE_ERROR(kSelfHostedTarget, "scheduled job failed", {"config_name", config_name},
                  {"interface_name", interface_name}, {"error", ran->error()},
                  {"duration_ms", duration_ms});
    outcome.status = "failed";
    outcome.error = std::move(ran->error());
  } else {
    // The first star opens the optional, the second the expected inside it; both are known to hold
    // a value in this branch.
    auto& result = **ran;
    // Measured on the to_text form and before the data is moved into the outcome below. The result
    // file is pretty-printed, so its size on disk can differ.
    const auto size = static_cast<std::int64_t>(json::to_text(result.data).size());
    // The status the run answered with: its own, else the 200 of a run that sets none (the
    // history keeps the run's own, none then).
    CORVANE_INFO(kSelfHostedTarget, "scheduled job completed", {"config_name", config_name},
                 {"interface_name", interface_name}, {"duration_ms", duration_ms},
                 {"size_bytes", size}, {"http_status_code", result.http_code.value_or(200)});
    outcome.status = "completed";
    outcome.http_status_code = result.http_code;
    outcome.result_size_bytes = size;
    outcome.output = std::move(result.data);
  }
  // All three endings meet here, so a failed run is recorded just like a completed one. Problems
  // with storing are logged by the callee and do not change the outcome.
  auto writing = write_run_history(std::move(outcome));
  co_await std::move(writing);
  // Given back only after the history is written, so the limit covers the database and file work
  // as well.
  permit.release();
}

void start_scheduled_tick(const boost::asio::any_io_executor& executor,
                          const SelfHostedContext& context, std::string config_name,
                          std::string interface_name) {
  // Does not wait for a free permit: with the default of 5 and five jobs still running, a sixth
  // tick is dropped, not queued. As the claim comes later, a tick dropped here is not claimed by
  // this node and stays open to its peers.
  auto permit = tick_semaphore().try_acquire();
  if (!permit) {
    CORVANE_WARN(kSelfHostedTarget, "at concurrency limit, skipping scheduled tick",
                 {"config_name", config_name}, {"interface_name", interface_name});
    return;
  }
  // The context is copied into the job, so the caller's reference need not outlive this call.
  // Nothing waits for the job; its result is seen only in the log, the counters and the history.
  boost::asio::co_spawn(executor,
                        run_scheduled_job(context, std::move(config_name),
                                          std::move(interface_name), std::move(*permit)),
                        boost::asio::detached);
}

}  // namespace corvane::scheduler
