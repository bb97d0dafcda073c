/*
 * Runs jobs by cron expression, each as its own coroutine on its own strand that waits, fires and
 * computes the next due time. A job added before start() only sits in the map; start() launches
 * those, and add() launches directly from then on. mutex_ guards the map and the started flag,
 * while each job's fire_mutex settles firing against removal. Removal sets the job's flag first
 * and then cancels its wait.
 */
#include "scheduler/cron_jobs.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "scheduler/cron_schedule.hpp"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "corvane_scheduler";
// The longest single wait: the wall clock is read again at least this often.
constexpr auto kLongestWait = 60s;
// A due time the wall clock passed by more than this is missed, not made up.
constexpr auto kLateLimit = 60s;
// How far the wall clock may move other than the steady clock before due times are recomputed.
constexpr auto kClockTolerance = 2s;

class SystemClock final : public SchedulerClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  // The timer lives in this coroutine's frame for the length of the wait. A cancelled wait throws
  // system_error out of the co_await, which run_job takes as the sign of a removal.
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
};

std::chrono::sys_seconds whole_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

}  // namespace

// Shared by the map, the job's coroutine and the posted cancellations, so it can outlive its map
// entry and the scheduler.
struct CronJobScheduler::JobState {
  explicit JobState(CronJob j, boost::asio::any_io_executor executor)
      : job(std::move(j)), strand(boost::asio::make_strand(executor)) {}

  CronJob job;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal cancel;  // emitted on the strand only
  // Firing and removal exclude each other, so a removed job never fires afterwards.
  std::mutex fire_mutex;
  bool removed = false;

  // The callback runs with the mutex held: a removal waits for a callback under way, and a
  // callback must not mark its own job removed from within the call.
  void fire() {
    std::lock_guard lock(fire_mutex);
    if (!removed && job.callback) job.callback(job.id);
  }
  bool is_removed() {
    std::lock_guard lock(fire_mutex);
    return removed;
  }
  void mark_removed() {
    std::lock_guard lock(fire_mutex);
    removed = true;
  }
};

namespace {

// Waits in slices of at most 60 s: a due time five minutes off takes about five rounds, each
// reading both clocks again. A job whose expression has no further due time ends here but stays in
// the map until it is removed.
boost::asio::awaitable<void> run_job(std::shared_ptr<CronJobScheduler::JobState> job,
                                     std::shared_ptr<SchedulerClock> clock) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  const auto& expression = job->job.expression;
  const auto* zone = job->job.zone;
  auto wall = clock->now();
  auto steady = clock->steady_now();
  auto due = next_due(expression, zone, whole_seconds(wall));
  while (due) {
    const auto remaining = duration_cast<nanoseconds>(*due - wall);
    const auto wait = std::clamp<nanoseconds>(remaining, 0ns, kLongestWait);
    try {
      auto sleeping = clock->sleep(wait);
      co_await std::move(sleeping);
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled: the job was removed
    }
    // A wait that ran out just before the cancellation need not throw, so the flag is read as
    // well.
    if (job->is_removed()) co_return;
    const auto wall_now = clock->now();
    const auto steady_now = clock->steady_now();
    const auto elapsed = duration_cast<nanoseconds>(steady_now - steady);
    // What the wall clock moved beyond the time really waited: 3630 s on the wall against 30 s on
    // the steady clock gives a jump of 3600 s.
    const auto moved = duration_cast<nanoseconds>(wall_now - wall) - elapsed;
    wall = wall_now;
    steady = steady_now;
    if (moved > kClockTolerance || moved < -kClockTolerance) {
      // The wall clock was set during the wait: the due time counts again from where the wait
      // began, on the new clock.
      due = next_due(expression, zone, whole_seconds(wall_now - elapsed));
      if (!due) break;
    }
    if (wall_now < *due) continue;  // never early
    if (wall_now - *due <= kLateLimit) {
      job->fire();
    } else {
      CORVANE_WARN(kTarget, "a scheduled time went by while the clock jumped or the process was paused; it is not made up",
                   {"job_id", to_string(job->job.id)},
                   {"due", rfc3339::format_utc(*due, rfc3339::Fraction::None, rfc3339::UtcMark::Z)});
    }
    // Counts on from the present, so a pause is not made up: a minute job due at 12:00:00 that
    // wakes at 12:03:10 is 190 s late and does not fire, and the due times in between are dropped
    // too.
    due = next_due(expression, zone, std::max(whole_seconds(wall_now), *due));
  }
}

}  // namespace

// Multiplying one half keeps the two from cancelling out: under a plain xor an id with equal
// halves would hash to 0.
std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::shared_ptr<SchedulerClock> system_scheduler_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::expected<CronJob, std::string> make_cron_job(std::string_view expression,
                                                  const date::time_zone* zone, Uuid id,
                                                  CronCallback callback) {
  auto parsed = cron::parse(expression);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  CronJob job;
  job.id = id;
  job.expression = *parsed;
  job.zone = zone ? zone : zone_or_utc(std::nullopt);
  job.callback = std::move(callback);
  return job;
}

CronJobScheduler::CronJobScheduler(boost::asio::any_io_executor executor,
                                   std::shared_ptr<SchedulerClock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)) {}

std::shared_ptr<CronJobScheduler> CronJobScheduler::create(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<SchedulerClock> clock) {
  return std::shared_ptr<CronJobScheduler>(new CronJobScheduler(std::move(executor), std::move(clock)));
}

// The coroutines hold their job and the clock, not the scheduler, so they may end after it is
// gone.
CronJobScheduler::~CronJobScheduler() {
  for (auto& [id, job] : jobs_) {
    job->mark_removed();
    boost::asio::post(job->strand, [job] { job->cancel.emit(boost::asio::cancellation_type::terminal); });
  }
}

std::expected<void, std::string> CronJobScheduler::start() {
  std::vector<std::shared_ptr<JobState>> waiting;
  {
    // The flag is set and the jobs are collected under one lock, and add() inserts and reads the
    // flag under the same one, so a job is launched by one of the two and not by both.
    std::lock_guard lock(mutex_);
    if (started_) return std::unexpected(std::string("the cron scheduler is already running"));
    started_ = true;
    for (auto& [id, job] : jobs_) waiting.push_back(job);
  }
  for (auto& job : waiting) launch(job);
  return {};
}

// The coroutine runs on the strand that cancellations are posted to, as a signal must not be
// emitted while another thread uses its slot.
void CronJobScheduler::launch(const std::shared_ptr<JobState>& job) {
  boost::asio::co_spawn(job->strand, run_job(job, clock_),
                        boost::asio::bind_cancellation_slot(job->cancel.slot(), boost::asio::detached));
}

boost::asio::awaitable<std::expected<Uuid, std::string>> CronJobScheduler::add(CronJob job) {
  const Uuid id = job.id;
  auto state = std::make_shared<JobState>(std::move(job), executor_);
  bool run_now = false;
  {
    std::lock_guard lock(mutex_);
    if (!jobs_.emplace(id, state).second) {
      co_return std::unexpected("a job with the id " + to_string(id) + " is already scheduled");
    }
    run_now = started_;
  }
  if (run_now) launch(state);
  co_return id;
}

boost::asio::awaitable<std::expected<void, std::string>> CronJobScheduler::remove(Uuid id) {
  std::shared_ptr<JobState> job;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found == jobs_.end()) {
      co_return std::unexpected("no scheduled job has the id " + to_string(id));
    }
    job = std::move(found->second);
    jobs_.erase(found);
  }
  // Done after mutex_ is released, since it may wait for a running callback, which could itself
  // call size().
  job->mark_removed();
  boost::asio::post(job->strand, [job] { job->cancel.emit(boost::asio::cancellation_type::terminal); });
  co_return std::expected<void, std::string>{};
}

std::size_t CronJobScheduler::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace corvane::scheduler
