#include "deferred/detach.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/uuid.hpp"
#include "deferred/runtime_executor.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::deferred {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_actions::detach";
constexpr std::uint64_t kDefaultOrgCap = 64;
constexpr std::uint64_t kDefaultNodeCap = 256;

// What a running detached run holds: one place of its organisation's counter and one node
// permit, both given back when it is dropped, however the run ends.
struct DetachedSlot {
  std::shared_ptr<DetachedRuns::Counter> counter;
  core::SemaphorePermit permit;

  DetachedSlot(std::shared_ptr<DetachedRuns::Counter> c, core::SemaphorePermit p)
      : counter(std::move(c)), permit(std::move(p)) {}
  DetachedSlot(DetachedSlot&&) = default;
  ~DetachedSlot() {
    permit.release();
    if (counter) counter->fetch_sub(1);
  }
};

// Both caps read 0 as a cap of 0, which refuses every early answer; an unset or unreadable
// setting gives the default.
std::uint64_t node_cap_setting() {
  return env::env_u64_or("CORVANE__MAX_DETACHED_RUNS_GLOBAL", kDefaultNodeCap);
}

// The run's duration in the request counter: the wall-clock milliseconds since the request
// started, and one count in its latency bin.
void record_duration(DetachedRun& run) {
  if (!run.counter) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now() - run.started)
                           .count();
  const std::uint64_t ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  // The managed API names its own mode and region; the self-hosted server leaves them empty.
  if (run.labels.mode.empty()) run.labels.mode = "unmanaged";
  if (run.labels.region.empty()) run.labels.region = "unknown";
  if (run.labels.origin.empty()) run.labels.origin = "http";
  telemetry::record_api_counter(*run.counter, "config_run", "ms", run.labels, ms);
  telemetry::record_api_counter(*run.counter, "config_run", telemetry::latency_bin(ms),
                                  run.labels);
}

asio::awaitable<void> run_detached(DetachedSlot slot, std::string request_id, DetachedRun run,
                                   std::chrono::steady_clock::duration cap) {
  const std::string interface = run.request.interface_name;
  try {
    auto work = runners::run_interface(std::move(run.request), run.services);
    auto timed = core::with_timeout(std::move(work), cap);
    auto out = co_await std::move(timed);
    if (out) {
      CORVANE_DEBUG(kTarget, "detached run finished", {"request_id", request_id},
                    {"interface", interface}, {"http_code", out->http_code.value_or(200)});
      if (run.on_finished) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now() - run.started)
                                 .count();
        run.on_finished(out->http_code.value_or(200), out->data,
                        elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
      }
    } else {
      CORVANE_WARN(kTarget, "detached run hit its runtime cap and was abandoned",
                   {"request_id", request_id}, {"interface", interface},
                   {"secs", std::chrono::duration_cast<std::chrono::seconds>(cap).count()});
    }
  } catch (const std::exception& e) {
    CORVANE_ERROR(kTarget, "detached run failed", {"request_id", request_id},
                  {"interface", interface}, {"error", e.what()});
  }
  record_duration(run);
  (void)slot;  // released here: the counter goes down and the permit returns
}

}  // namespace

DetachedRuns::DetachedRuns(std::uint64_t node_permits,
                           std::chrono::steady_clock::duration runtime_cap)
    : node_(static_cast<std::size_t>(node_permits)),
      node_cap_(node_permits),
      runtime_cap_(runtime_cap) {}

DetachedRuns& DetachedRuns::process_wide() {
  static DetachedRuns registry(node_cap_setting());
  return registry;
}

std::shared_ptr<DetachedRuns::Counter> DetachedRuns::org_counter(const std::string& key) {
  {
    std::shared_lock read(mutex_);
    if (auto found = counters_.find(key); found != counters_.end()) return found->second;
  }
  std::unique_lock write(mutex_);
  if (counters_.size() >= kDetachedRegistryPrune) {
    // A counter that only the map holds belongs to no running run (a reference is only ever
    // taken under the lock).
    std::erase_if(counters_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& counter = counters_[key];
  if (!counter) counter = std::make_shared<Counter>(0);
  return counter;
}

std::uint64_t DetachedRuns::org_cap(const std::string&) {
  return env::env_u64_or("CORVANE__MAX_DETACHED_RUNS", kDefaultOrgCap);
}

std::size_t DetachedRuns::keys() const {
  std::shared_lock read(mutex_);
  return counters_.size();
}

std::expected<std::string, std::string> DetachedRuns::spawn(
    const asio::any_io_executor& executor, std::string key, DetachedRun run) {
  const std::uint64_t cap = org_cap(key);
  auto counter = org_counter(key);
  std::uint64_t current = counter->load();
  do {
    if (current >= cap) {
      return std::unexpected(fmt::format(
          "organisation is at its limit of {} concurrent respond: early runs; retry when one "
          "finishes, or raise CORVANE__MAX_DETACHED_RUNS",
          cap));
    }
  } while (!counter->compare_exchange_weak(current, current + 1));
  auto permit = node_.try_acquire();
  if (!permit) {
    counter->fetch_sub(1);
    return std::unexpected(fmt::format(
        "this node is at its limit of {} concurrent respond: early runs; retry shortly",
        node_cap_));
  }
  std::string request_id = to_string(new_uuid_v4());
  auto task = run_detached(DetachedSlot(std::move(counter), std::move(*permit)), request_id,
                           std::move(run), runtime_cap_);
  asio::co_spawn(runtime_executor(executor), std::move(task), asio::detached);
  return request_id;
}

std::uint64_t org_detached_cap(const std::string& key) { return DetachedRuns::org_cap(key); }

std::expected<std::string, std::string> spawn_detached_run(
    const asio::any_io_executor& executor, std::string key, DetachedRun run) {
  return DetachedRuns::process_wide().spawn(executor, std::move(key), std::move(run));
}

}  // namespace corvane::deferred
