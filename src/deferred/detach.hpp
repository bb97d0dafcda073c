#pragma once
// Detached runs: an interface that answers early keeps running in the background. Admission
// checks a cap per organisation key (CORVANE__MAX_DETACHED_RUNS, read at every admission) and
// takes a permit of the node semaphore (CORVANE__MAX_DETACHED_RUNS_GLOBAL, read once) without
// waiting; the run then holds both until it ends or its runtime cap (900 s) stops it, and records
// its duration in the request counter (family `config_run`: "ms" and its latency bin). Either cap
// set to 0 refuses every early answer.
//
// Both HTTP servers call `spawn_detached_run`: the self-hosted one with the empty key (one counter
// for the node), the managed API with a key of the requesting organisation.
//
// The node's shut-down waits a bounded time for the runs in flight
// (CORVANE__DETACHED_STOP_TIMEOUT_SECS) and then cuts the rest: each is logged at WARN, stopped
// where it stands (its commands' process groups killed and reaped), and the ids it added to `seen`
// sets are given back, so that the sender's retry runs the work. A run stopped by its runtime cap
// gives its ids back the same way.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async_semaphore.hpp"
#include "telemetry/api_counter.hpp"
#include "runners/interface_run.hpp"

namespace corvane::deferred {

inline constexpr std::chrono::seconds kDetachedRuntimeCap{900};
// How long a shut-down waits for the detached runs in flight when the setting does not say.
inline constexpr std::chrono::seconds kDetachedStopBound{20};
// Idle organisation counters are pruned once the registry holds this many.
inline constexpr std::size_t kDetachedRegistryPrune = 1024;

// What the request handler hands over: the prepared run, the request counter with the request's
// labels (organisation, configuration, environment; mode, region and origin left empty become
// "unmanaged", "unknown" and "http"), and the time the request started.
struct DetachedRun {
  runners::RunRequest request;
  std::shared_ptr<const runners::RunServices> services;
  std::shared_ptr<telemetry::ApiCounter> counter;  // none: nothing is recorded
  telemetry::ApiCounterLabels labels;
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  // Called once when the run finishes within its cap, with its status (200 when it has none),
  // its output and its duration in milliseconds (the managed modes' execution capture).
  std::function<void(std::uint16_t status, const boost::json::value& output, std::uint64_t ms)>
      on_finished;
};

class DetachedRuns {
 public:
  using Counter = std::atomic<std::uint64_t>;

  // `node_permits` runs at once on the node; each run stopped after `runtime_cap`.
  explicit DetachedRuns(std::uint64_t node_permits,
                        std::chrono::steady_clock::duration runtime_cap = kDetachedRuntimeCap);

  // The process's registry: node permits from CORVANE__MAX_DETACHED_RUNS_GLOBAL (default 256).
  static DetachedRuns& process_wide();

  // The counter of a key, created at 0; when the map holds 1024 keys or more, the idle ones are
  // removed first.
  std::shared_ptr<Counter> org_counter(const std::string& key);
  // CORVANE__MAX_DETACHED_RUNS (default 64), whatever the key.
  static std::uint64_t org_cap(const std::string& key);

  // Admits the run and starts it on the runtime: its request id (a random UUID), or the refusal's
  // message, with nothing started and no counter left raised.
  std::expected<std::string, std::string> spawn(const boost::asio::any_io_executor& executor,
                                                std::string key, DetachedRun run);

  std::size_t keys() const;
  std::size_t free_permits() const { return node_.available(); }

  // The shut-down: waits up to `bound` for the runs in flight (and those admitted meanwhile) to
  // end, then refuses new ones and cuts those still running. Returns how many it cut.
  std::size_t stop(std::chrono::milliseconds bound);

 private:
  struct LiveRuns;
  std::shared_ptr<LiveRuns> live_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Counter>> counters_;
  core::AsyncSemaphore node_;
  std::uint64_t node_cap_;  // what the node's refusal names
  std::chrono::steady_clock::duration runtime_cap_;
};

// The process-wide registry's operations.
std::uint64_t org_detached_cap(const std::string& key);
std::expected<std::string, std::string> spawn_detached_run(
    const boost::asio::any_io_executor& executor, std::string key, DetachedRun run);

// CORVANE__DETACHED_STOP_TIMEOUT_SECS in seconds (0 cuts at once), 20 s when unset or unreadable.
std::chrono::milliseconds detached_stop_bound();
// The process-wide registry's `stop`, for the run modes' shut-down.
std::size_t stop_detached_runs(std::chrono::milliseconds bound);

}  // namespace corvane::deferred
