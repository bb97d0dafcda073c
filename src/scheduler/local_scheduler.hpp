#pragma once
// The local cron scheduler of a self-hosted node: one cron job per enabled, scheduled interface
// of the loaded configurations, kept in step by sync passes (one at start, then one per request:
// the directory watcher sends one after each batch of applied changes through
// `loading::schedule_change_signal()`). A job's firing hands the tick to the self-hosted tick of
// self_hosted.hpp, whose minute claim keeps the nodes of a group apart; every node holds the same
// jobs.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/types/schedule.hpp"
#include "core/async_semaphore.hpp"
#include "core/uuid.hpp"
#include "loading/change_signal.hpp"
#include "scheduler/cron_jobs.hpp"
#include "scheduler/self_hosted.hpp"

namespace corvane::scheduler {

// One registered job.
struct ScheduledJobEntry {
  config::Schedule schedule;  // as it was when registered
  std::string config_name;
  std::string interface_name;
  std::optional<Uuid> config_uuid;
};

using RegisteredJobs = std::unordered_map<Uuid, ScheduledJobEntry, UuidHash>;

// One interface that should be scheduled.
struct DesiredJob {
  std::string config_name;
  std::string interface_name;
  std::optional<Uuid> config_uuid;
  config::Schedule schedule;
};

// The enabled schedules of the configuration registry; of several files of one configuration name,
// those of the first by path, the one a firing runs in (find_loaded_config).
std::vector<DesiredJob> desired_jobs_from_registry();

// What a firing does with the names of its job.
using TickStarter = std::function<void(std::string config_name, std::string interface_name)>;

// Registers one job: expression "0 " + cron, in the schedule's zone (UTC when absent or unknown),
// under a new version-4 id; logs "registered scheduled job" and adds the entry, or logs why not.
boost::asio::awaitable<void> register_scheduled_job(CronJobScheduler& scheduler,
                                                    RegisteredJobs& registered,
                                                    std::string_view config_name,
                                                    std::string_view interface_name,
                                                    const config::Schedule& schedule,
                                                    std::optional<Uuid> config_uuid,
                                                    TickStarter on_tick);

struct LocalSchedulerOptions {
  std::shared_ptr<SchedulerClock> clock = system_scheduler_clock();
  // The interfaces to schedule; default: the configuration registry.
  std::function<std::vector<DesiredJob>()> desired = desired_jobs_from_registry;
  // Required: what a firing does.
  TickStarter on_tick;
};

class LocalScheduler {
 public:
  explicit LocalScheduler(LocalSchedulerOptions options);

  // Creates and starts the cron job scheduler on `executor` and keeps it; fails when it is
  // already there.
  boost::asio::awaitable<std::expected<void, std::string>> start_job_scheduler(
      boost::asio::any_io_executor executor);

  // One sync pass; does nothing before the job scheduler is started.
  boost::asio::awaitable<void> sync_local_jobs();

  // A copy of the registered jobs.
  boost::asio::awaitable<RegisteredJobs> registered_jobs();

 private:
  LocalSchedulerOptions options_;
  core::AsyncSemaphore scheduler_lock_{1};
  std::shared_ptr<CronJobScheduler> scheduler_;  // under scheduler_lock_
  core::AsyncSemaphore registered_lock_{1};
  RegisteredJobs registered_;  // under registered_lock_
};

// The task that runs one sync pass per request sent on `slot`, one pass at a time, on its own
// strand. It lives as long as the handle.
class SyncTask {
 public:
  static std::shared_ptr<SyncTask> spawn(boost::asio::any_io_executor executor,
                                         std::shared_ptr<LocalScheduler> scheduler,
                                         loading::ChangeSignalSlot& slot);
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the process's local scheduler: the cron job scheduler, the first sync pass, the sync
// task fed by `loading::schedule_change_signal()` (once per process) and the resumer of suspended
// runs. Returns once the first pass has ended; fails only when the cron job scheduler cannot be
// started, which ends the start-up.
boost::asio::awaitable<std::expected<void, std::string>> start_scheduler(SelfHostedContext context);

}  // namespace corvane::scheduler
