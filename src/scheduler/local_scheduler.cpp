#include "scheduler/local_scheduler.hpp"

#include <map>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"
#include "scheduler/cron_schedule.hpp"
#include "scheduler/events.hpp"
#include "scheduler/resumer.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {
namespace {

namespace asio = boost::asio;
using events::kSchedulerTarget;
using JobKey = std::pair<std::string, std::string>;

// A permit of one of the scheduler's locks: an acquire on a semaphore that is never closed.
asio::awaitable<core::SemaphorePermit> lock(core::AsyncSemaphore& semaphore) {
  auto op = semaphore.acquire();
  auto permit = co_await std::move(op);
  co_return std::move(*permit);
}

}  // namespace

std::vector<DesiredJob> desired_jobs_from_registry() {
  std::vector<DesiredJob> jobs;
  for (const auto& held : loading::config_registry().lookup()->scheduled()) {
    jobs.push_back(DesiredJob{held.config()->name, held.name, held.store->uuid,
                              *held.interface->schedule});
  }
  return jobs;
}

asio::awaitable<void> register_scheduled_job(CronJobScheduler& scheduler,
                                             RegisteredJobs& registered,
                                             std::string_view config_name,
                                             std::string_view interface_name,
                                             const config::Schedule& schedule,
                                             std::optional<Uuid> config_uuid,
                                             TickStarter on_tick) {
  const std::string expression = "0 " + schedule.cron;
  const std::optional<std::string_view> zone_name =
      schedule.timezone ? std::optional<std::string_view>(*schedule.timezone) : std::nullopt;
  auto callback = [on_tick = std::move(on_tick), config = std::string(config_name),
                   interface = std::string(interface_name)](const Uuid&) {
    on_tick(config, interface);
  };
  auto job = make_cron_job(expression, zone_or_utc(zone_name), new_uuid_v4(), std::move(callback));
  if (!job) {
    CORVANE_ERROR(kSchedulerTarget, "invalid cron expression, skipping job registration",
                  {"error", job.error()}, {"config_name", config_name},
                  {"interface_name", interface_name}, {"cron", schedule.cron});
    co_return;
  }
  auto op = scheduler.add(std::move(*job));
  auto added = co_await std::move(op);
  if (!added) {
    CORVANE_ERROR(kSchedulerTarget, "failed to add job to scheduler", {"error", added.error()},
                  {"config_name", config_name}, {"interface_name", interface_name});
    co_return;
  }
  CORVANE_INFO(kSchedulerTarget, "registered scheduled job", {"config_name", config_name},
               {"interface_name", interface_name}, {"cron", schedule.cron});
  registered.insert_or_assign(*added, ScheduledJobEntry{schedule, std::string(config_name),
                                                        std::string(interface_name), config_uuid});
}

LocalScheduler::LocalScheduler(LocalSchedulerOptions options) : options_(std::move(options)) {}

asio::awaitable<std::expected<void, std::string>> LocalScheduler::start_job_scheduler(
    asio::any_io_executor executor) {
  auto guard = co_await lock(scheduler_lock_);
  if (scheduler_) co_return std::unexpected(std::string("the cron scheduler is already running"));
  auto scheduler = CronJobScheduler::create(std::move(executor), options_.clock);
  if (auto started = scheduler->start(); !started) co_return std::unexpected(started.error());
  scheduler_ = std::move(scheduler);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> LocalScheduler::sync_local_jobs() {
  const std::vector<DesiredJob> desired = options_.desired ? options_.desired() : std::vector<DesiredJob>{};
  auto scheduler_guard = co_await lock(scheduler_lock_);
  if (!scheduler_) co_return;
  auto registered_guard = co_await lock(registered_lock_);
  CronJobScheduler& scheduler = *scheduler_;

  // The registered jobs by key, the later of two under one key winning.
  std::map<JobKey, std::pair<Uuid, std::string>> snapshot;
  for (const auto& [id, entry] : registered_) {
    snapshot.insert_or_assign(JobKey{entry.config_name, entry.interface_name},
                              std::pair{id, entry.schedule.cron});
  }
  std::set<JobKey> wanted;
  for (const auto& job : desired) wanted.emplace(job.config_name, job.interface_name);

  // Every job whose key is no longer wanted goes, also one that another of its key shadows in the
  // snapshot: it would otherwise go on firing for an interface that is gone.
  std::vector<std::pair<Uuid, JobKey>> unwanted;
  for (const auto& [id, entry] : registered_) {
    JobKey key{entry.config_name, entry.interface_name};
    if (!wanted.contains(key)) unwanted.emplace_back(id, std::move(key));
  }
  for (const auto& [id, key] : unwanted) {
    auto op = scheduler.remove(id);
    if (auto removed = co_await std::move(op); !removed) {
      CORVANE_ERROR(kSchedulerTarget, "failed to remove scheduled job", {"error", removed.error()},
                    {"config_name", key.first}, {"interface_name", key.second});
    }
    registered_.erase(id);
    CORVANE_INFO(kSchedulerTarget, "unregistered scheduled job", {"config_name", key.first},
                 {"interface_name", key.second});
  }

  for (const auto& job : desired) {
    auto found = snapshot.find(JobKey{job.config_name, job.interface_name});
    if (found != snapshot.end()) {
      if (found->second.second == job.schedule.cron) continue;
      const Uuid stale = found->second.first;
      auto op = scheduler.remove(stale);
      if (auto removed = co_await std::move(op); !removed) {
        CORVANE_ERROR(kSchedulerTarget, "failed to remove stale job", {"error", removed.error()},
                      {"config_name", job.config_name}, {"interface_name", job.interface_name});
      }
      registered_.erase(stale);
    }
    auto op = register_scheduled_job(scheduler, registered_, job.config_name, job.interface_name,
                                     job.schedule, job.config_uuid, options_.on_tick);
    co_await std::move(op);
  }
  CORVANE_DEBUG(kSchedulerTarget, "local jobs synced", {"registered", registered_.size()},
                {"desired", desired.size()});
}

asio::awaitable<RegisteredJobs> LocalScheduler::registered_jobs() {
  auto guard = co_await lock(registered_lock_);
  co_return registered_;
}

struct SyncTask::State {
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), wake(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;  // touched on the strand only
  loading::SignalReceiver receiver;
  std::shared_ptr<LocalScheduler> scheduler;
};

namespace {

asio::awaitable<void> run_sync_task(std::weak_ptr<SyncTask::State> weak) {
  for (;;) {
    auto state = weak.lock();
    if (!state) co_return;
    while (state->receiver.try_receive()) {
      auto op = state->scheduler->sync_local_jobs();
      co_await std::move(op);
    }
    // Woken by the next request; one that came in meanwhile is already counted and is taken on
    // the next turn.
    state->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    auto wait = state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state.reset();
    co_await std::move(wait);
  }
}

}  // namespace

std::shared_ptr<SyncTask> SyncTask::spawn(asio::any_io_executor executor,
                                          std::shared_ptr<LocalScheduler> scheduler,
                                          loading::ChangeSignalSlot& slot) {
  auto task = std::shared_ptr<SyncTask>(new SyncTask());
  task->state_ = std::make_shared<State>(std::move(executor));
  task->state_->scheduler = std::move(scheduler);
  std::weak_ptr<State> weak = task->state_;
  task->state_->receiver = loading::SignalReceiver([weak] {
    auto state = weak.lock();
    if (!state) return;
    asio::post(state->strand, [weak] {
      if (auto alive = weak.lock()) alive->wake.cancel();
    });
  });
  slot.install(task->state_->receiver);
  asio::co_spawn(task->state_->strand, run_sync_task(weak), asio::detached);
  return task;
}

asio::awaitable<std::expected<void, std::string>> start_scheduler(SelfHostedContext context) {
  CORVANE_DEBUG(kSchedulerTarget, "starting scheduler");
  auto executor = co_await asio::this_coro::executor;
  LocalSchedulerOptions options;
  options.on_tick = [executor, context](std::string config_name, std::string interface_name) {
    start_scheduled_tick(executor, context, std::move(config_name), std::move(interface_name));
  };
  // Never destroyed, nor is the sync task: their timers and strands belong to the runtime, which
  // is gone by the time statics are destroyed.
  static const auto& local =
      *new std::shared_ptr<LocalScheduler>(std::make_shared<LocalScheduler>(std::move(options)));
  auto starting = local->start_job_scheduler(executor);
  if (auto started = co_await std::move(starting); !started) co_return started;
  auto first = local->sync_local_jobs();
  co_await std::move(first);
  // The sync task of the process: started by the first call only.
  static const auto& sync_task = *new std::shared_ptr<SyncTask>(
      SyncTask::spawn(executor, local, loading::schedule_change_signal()));
  (void)sync_task;
  asio::co_spawn(executor, run_deferred_resumer(std::move(context)), asio::detached);
  co_return std::expected<void, std::string>{};
}

}  // namespace corvane::scheduler
