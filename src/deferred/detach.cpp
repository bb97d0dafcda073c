#include "deferred/detach.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/timeout.hpp"
#include "core/uuid.hpp"
#include "deferred/runtime_executor.hpp"
#include "runners/run_marks.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::deferred {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_actions::detach";
constexpr std::uint64_t kDefaultOrgCap = 64;
constexpr std::uint64_t kDefaultNodeCap = 256;
constexpr std::string_view kStoppingRefusal = "this node is shutting down; retry shortly";
// What a cut is given once the wait is over: the runs to wind down once stopped, their ids to go
// back (a database round trip each, side by side), their commands' children to be reaped.
constexpr auto kCutWindDown = std::chrono::seconds(3);
constexpr auto kGiveBackBound = std::chrono::seconds(5);
constexpr auto kReapBound = std::chrono::seconds(2);

// One detached run in flight, as the registry and its own task see it. Whether it ended or was
// cut is decided once, on its strand, where its task resumes too.
struct LiveRun {
  enum class State { Running, Ended, Cut };

  LiveRun(std::string id, std::string name, asio::strand<asio::any_io_executor> on)
      : request_id(std::move(id)), interface(std::move(name)), strand(std::move(on)) {}

  // Running becomes `to`; false when the run had ended or been cut already.
  bool leave_running(State to) {
    State expected = State::Running;
    return state.compare_exchange_strong(expected, to);
  }

  const std::string request_id;
  const std::string interface;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::shared_ptr<runners::RunMarks> marks = std::make_shared<runners::RunMarks>();
  std::atomic<State> state{State::Running};
};

void log_cut(const LiveRun& run, std::chrono::milliseconds waited) {
  CORVANE_WARN(kTarget, "detached run cut at shut-down", {"request_id", run.request_id},
               {"interface", run.interface},
               {"secs", std::chrono::duration_cast<std::chrono::seconds>(waited).count()});
}

// Gives back the ids the run added to `seen` sets (once: whoever takes the marks gives them back).
asio::awaitable<void> give_back(std::shared_ptr<LiveRun> run) {
  for (auto& mark : run->marks->take()) {
    const std::string key = mark.seen.key;
    auto releasing = runners::release_seen(std::move(mark));
    auto released = co_await std::move(releasing);
    if (released) {
      CORVANE_DEBUG(kTarget, "seen id of a cut detached run given back",
                    {"request_id", run->request_id}, {"interface", run->interface}, {"key", key});
    } else {
      CORVANE_WARN(kTarget, "seen id of a cut detached run not given back",
                   {"request_id", run->request_id}, {"interface", run->interface}, {"key", key},
                   {"error", released.error()});
    }
  }
}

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

// The run's end as the task saw it: finished, stopped by its runtime cap, or failed; a run the
// shut-down cut says nothing more of itself (the cut was logged).
asio::awaitable<void> run_detached(DetachedSlot slot, std::shared_ptr<LiveRun> live,
                                   DetachedRun run, std::chrono::steady_clock::duration cap) {
  const std::string& request_id = live->request_id;
  const std::string& interface = live->interface;
  bool capped = false;
  try {
    auto work = runners::run_interface(std::move(run.request), run.services);
    auto timed = core::with_timeout(std::move(work), cap);
    auto out = co_await std::move(timed);
    if (out && live->leave_running(LiveRun::State::Ended)) {
      CORVANE_DEBUG(kTarget, "detached run finished", {"request_id", request_id},
                    {"interface", interface}, {"http_code", out->http_code.value_or(200)});
      if (run.on_finished) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now() - run.started)
                                 .count();
        run.on_finished(out->http_code.value_or(200), out->data,
                        elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
      }
    } else if (!out && live->leave_running(LiveRun::State::Cut)) {
      CORVANE_WARN(kTarget, "detached run hit its runtime cap and was abandoned",
                   {"request_id", request_id}, {"interface", interface},
                   {"secs", std::chrono::duration_cast<std::chrono::seconds>(cap).count()});
      capped = true;
    }
  } catch (const std::exception& e) {
    if (live->leave_running(LiveRun::State::Ended)) {
      CORVANE_ERROR(kTarget, "detached run failed", {"request_id", request_id},
                    {"interface", interface}, {"error", e.what()});
    }
  }
  record_duration(run);
  (void)slot;  // released here: the counter goes down and the permit returns
  if (capped) {
    // A task of its own: a shut-down that cuts this one meanwhile must not stop the giving back.
    asio::co_spawn(live->strand.get_inner_executor(), give_back(live), asio::detached);
  }
}

// Cuts the run on its strand unless it ended first: logged, then stopped where it stands.
void cut_on_strand(const std::shared_ptr<LiveRun>& run, std::chrono::milliseconds waited) {
  asio::dispatch(run->strand, [run, waited] {
    if (!run->leave_running(LiveRun::State::Cut)) return;
    log_cut(*run, waited);
    run->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

// The runs in flight by request id, and whether the shut-down has stopped admitting.
struct DetachedRuns::LiveRuns {
  std::mutex mutex;
  std::condition_variable settled;
  std::unordered_map<std::string, std::shared_ptr<LiveRun>> runs;
  bool stopping = false;

  void left(const std::string& request_id) {
    std::lock_guard lock(mutex);
    runs.erase(request_id);
    settled.notify_all();
  }
  // Waits until no run is in flight or `deadline` passes; true when none is.
  bool settle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return settled.wait_until(lock, deadline, [this] { return runs.empty(); });
  }
};

namespace {

// Gives back the ids of the cut runs side by side and waits for them, at most until `deadline`.
void give_back_all(const std::vector<std::shared_ptr<LiveRun>>& cut,
                   std::chrono::steady_clock::time_point deadline) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = cut.size();
  for (const auto& run : cut) {
    asio::co_spawn(run->strand.get_inner_executor(), give_back(run),
                   [pending](const std::exception_ptr&) {
                     std::lock_guard lock(pending->mutex);
                     --pending->left;
                     pending->done.notify_all();
                   });
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_until(lock, deadline, [&] { return pending->left == 0; })) {
    CORVANE_WARN(kTarget, "seen ids of cut detached runs still being given back at shut-down",
                 {"runs", static_cast<std::uint64_t>(pending->left)});
  }
}

}  // namespace

DetachedRuns::DetachedRuns(std::uint64_t node_permits,
                           std::chrono::steady_clock::duration runtime_cap)
    : live_(std::make_shared<LiveRuns>()),
      node_(static_cast<std::size_t>(node_permits)),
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
  DetachedSlot slot(std::move(counter), std::move(*permit));
  std::string request_id = to_string(new_uuid_v4());
  auto live = std::make_shared<LiveRun>(request_id, run.request.interface_name,
                                        asio::make_strand(runtime_executor(executor)));
  {
    std::lock_guard lock(live_->mutex);
    // Once the shut-down has cut the runs in flight, no run is taken on that it would not wait
    // for (the slot goes back as this returns).
    if (live_->stopping) return std::unexpected(std::string(kStoppingRefusal));
    live_->runs.emplace(request_id, live);
  }
  run.request.marks = live->marks;
  auto task = run_detached(std::move(slot), live, std::move(run), runtime_cap_);
  auto cancellation = live->signal.slot();
  asio::co_spawn(live->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     cancellation, [runs = live_, request_id](const std::exception_ptr&) {
                       runs->left(request_id);
                     }));
  return request_id;
}

std::size_t DetachedRuns::stop(std::chrono::milliseconds bound) {
  const auto waited_from = std::chrono::steady_clock::now();
  live_->settle(waited_from + bound);
  std::vector<std::shared_ptr<LiveRun>> in_flight;
  {
    std::lock_guard lock(live_->mutex);
    live_->stopping = true;
    for (const auto& [id, run] : live_->runs) in_flight.push_back(run);
  }
  if (in_flight.empty()) return 0;
  for (const auto& run : in_flight) cut_on_strand(run, bound);
  live_->settle(std::chrono::steady_clock::now() + kCutWindDown);
  std::vector<std::shared_ptr<LiveRun>> cut;
  for (const auto& run : in_flight) {
    // A run whose strand never came round to the cut is cut here: the process ends with it.
    if (run->leave_running(LiveRun::State::Cut)) log_cut(*run, bound);
    if (run->state.load() == LiveRun::State::Cut) cut.push_back(run);
  }
  give_back_all(cut, std::chrono::steady_clock::now() + kGiveBackBound);
  if (!process::wait_for_reaped(kReapBound)) {
    CORVANE_WARN(kTarget, "children of cut detached runs not yet reaped at shut-down");
  }
  return cut.size();
}

std::uint64_t org_detached_cap(const std::string& key) { return DetachedRuns::org_cap(key); }

std::expected<std::string, std::string> spawn_detached_run(
    const asio::any_io_executor& executor, std::string key, DetachedRun run) {
  return DetachedRuns::process_wide().spawn(executor, std::move(key), std::move(run));
}

std::chrono::milliseconds detached_stop_bound() {
  const std::uint64_t secs =
      env::env_u64_or("CORVANE__DETACHED_STOP_TIMEOUT_SECS",
                      static_cast<std::uint64_t>(kDetachedStopBound.count()));
  // A day is more than any supervisor waits; past it the count of milliseconds would not fit.
  constexpr std::uint64_t kLongest = 86'400;
  return std::chrono::seconds(std::min(secs, kLongest));
}

std::size_t stop_detached_runs(std::chrono::milliseconds bound) {
  return DetachedRuns::process_wide().stop(bound);
}

}  // namespace corvane::deferred
