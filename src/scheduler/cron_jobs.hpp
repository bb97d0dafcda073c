#pragma once
// The process's cron job scheduler: jobs of a six-field expression (seconds first) read in an
// IANA time zone, each calling its callback at every due time (see cron_schedule.hpp).
//
// Each job waits on the steady clock, never more than a minute at a time, and reads the wall
// clock again after every wait: it never fires before its due time, and when the wall clock has
// moved other than the steady clock (set by hand, stepped by time synchronisation) it computes
// its due time again from the new time. A due time that the wall clock passed by more than a
// minute (the clock jumped forward, the process was stopped) is not made up. The clock is a
// seam, so tests drive it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cron.hpp"
#include "core/uuid.hpp"

namespace date {
class time_zone;
}

namespace corvane::scheduler {

// The clocks a job reads and waits on.
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Waits that long on the steady clock. A cancelled wait ends early (the job is being removed).
  virtual boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) = 0;
};

// The system's clocks and Asio's steady timer.
std::shared_ptr<SchedulerClock> system_scheduler_clock();

using CronCallback = std::function<void(const Uuid& job_id)>;

struct CronJob {
  Uuid id;
  cron::Expression expression;
  const date::time_zone* zone = nullptr;
  CronCallback callback;
};

// A job of the expression text (six fields, seconds first) in `zone` (null: UTC); the parser's
// message when the text does not parse.
std::expected<CronJob, std::string> make_cron_job(std::string_view expression,
                                                  const date::time_zone* zone, Uuid id,
                                                  CronCallback callback);

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

class CronJobScheduler : public std::enable_shared_from_this<CronJobScheduler> {
 public:
  static std::shared_ptr<CronJobScheduler> create(
      boost::asio::any_io_executor executor,
      std::shared_ptr<SchedulerClock> clock = system_scheduler_clock());
  ~CronJobScheduler();

  // Lets added jobs run; jobs added before wait for it. Fails when already started.
  std::expected<void, std::string> start();

  // Adds the job (its first due time is computed from the current time); fails when its id is
  // taken.
  boost::asio::awaitable<std::expected<Uuid, std::string>> add(CronJob job);
  // Removes the job: it fires no more. Fails for an id the scheduler does not hold.
  boost::asio::awaitable<std::expected<void, std::string>> remove(Uuid id);

  std::size_t size() const;

  struct JobState;

 private:
  CronJobScheduler(boost::asio::any_io_executor executor, std::shared_ptr<SchedulerClock> clock);
  void launch(const std::shared_ptr<JobState>& job);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SchedulerClock> clock_;
  mutable std::mutex mutex_;
  bool started_ = false;
  std::unordered_map<Uuid, std::shared_ptr<JobState>, UuidHash> jobs_;
};

}  // namespace corvane::scheduler
