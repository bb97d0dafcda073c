// The cron job scheduler on an injected clock: firing times, never early, clock jumps, missed due
// times and removal.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <date/tz.h>

#include "core/rfc3339.hpp"
#include "fake_clock.hpp"
#include "scheduler/cron_jobs.hpp"
#include "scheduler/cron_schedule.hpp"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

std::chrono::system_clock::time_point at(std::string_view text) {
  auto parsed = rfc3339::parse(text);
  EXPECT_TRUE(parsed) << text;
  return std::chrono::system_clock::time_point(parsed->seconds.time_since_epoch());
}

std::string text_of(std::chrono::system_clock::time_point t) {
  return rfc3339::format_utc(t, rfc3339::Fraction::Auto, rfc3339::UtcMark::Z);
}

// One scheduler on a fake clock, driven step by step on the test's thread.
struct Bench {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<CronJobScheduler> scheduler;
  std::vector<std::string> fired;  // wall times of the firings

  explicit Bench(std::string_view start)
      : clock(std::make_shared<FakeClock>(at(start))),
        scheduler(CronJobScheduler::create(io.get_executor(), clock)) {
    EXPECT_TRUE(scheduler->start());
  }

  Uuid add(std::string_view expression, std::optional<std::string_view> zone = std::nullopt) {
    const Uuid id = new_uuid_v4();
    auto job = make_cron_job(expression, zone_or_utc(zone), id,
                             [this](const Uuid&) { fired.push_back(text_of(clock->now())); });
    EXPECT_TRUE(job) << (job ? "" : job.error());
    std::optional<std::expected<Uuid, std::string>> added;
    boost::asio::co_spawn(io, scheduler->add(std::move(*job)),
                          [&](std::exception_ptr, std::expected<Uuid, std::string> r) { added = r; });
    io.poll();
    EXPECT_TRUE(added && *added);
    return id;
  }
  std::expected<void, std::string> remove(const Uuid& id) {
    std::optional<std::expected<void, std::string>> removed;
    boost::asio::co_spawn(io, scheduler->remove(id),
                          [&](std::exception_ptr, std::expected<void, std::string> r) { removed = r; });
    io.poll();
    return *removed;
  }
  // Moves time on in steps of at most one second, running what becomes ready.
  void advance(std::chrono::seconds by) {
    for (auto left = by; left > 0s; left -= 1s) {
      clock->advance(1s);
      io.poll();
    }
  }
};

TEST(CronJobs, FiresAtSecondZeroAndNeverEarly) {
  Bench bench("2025-01-06T00:58:30Z");
  bench.add("0 * * * * *");
  bench.advance(29s);
  EXPECT_TRUE(bench.fired.empty());
  bench.advance(1s);
  EXPECT_EQ(bench.fired, (std::vector<std::string>{"2025-01-06T00:59:00Z"}));
  bench.advance(120s);
  EXPECT_EQ(bench.fired, (std::vector<std::string>{"2025-01-06T00:59:00Z", "2025-01-06T01:00:00Z",
                                                   "2025-01-06T01:01:00Z"}));
}

TEST(CronJobs, AMondayBerlinJobFiresAtHalfPastTwoBerlinTime) {
  // Monday 6 January 2025, 00:00 in Berlin (CET, UTC+1).
  Bench bench("2025-01-05T23:00:00Z");
  bench.add("0 30 2 * * 1", "Europe/Berlin");
  bench.advance(3h);
  ASSERT_EQ(bench.fired, (std::vector<std::string>{"2025-01-06T01:30:00Z"}));
  const auto local = date::make_zoned("Europe/Berlin", at(bench.fired.front()));
  EXPECT_EQ(date::format("%a %H:%M", local), "Mon 02:30");
}

TEST(CronJobs, DaylightSavingDaysOnTheClock) {
  // Spring forward in Berlin: 02:30 does not exist and runs at 03:00 CEST, once.
  Bench spring("2025-03-29T23:00:00Z");
  spring.add("0 30 2 * * *", "Europe/Berlin");
  spring.add("0 30 * * * *", "Europe/Berlin");
  spring.advance(3h);
  EXPECT_EQ(spring.fired, (std::vector<std::string>{"2025-03-29T23:30:00Z", "2025-03-30T00:30:00Z",
                                                    "2025-03-30T01:00:00Z", "2025-03-30T01:30:00Z"}));
  // Fall back in New York: 01:30 is there twice; the fixed hour runs once, the hourly job twice.
  Bench fall("2025-11-02T04:00:00Z");
  fall.add("0 30 1 * * *", "America/New_York");
  fall.add("0 45 * * * *", "America/New_York");
  fall.advance(3h);
  EXPECT_EQ(fall.fired, (std::vector<std::string>{"2025-11-02T04:45:00Z", "2025-11-02T05:30:00Z",
                                                  "2025-11-02T05:45:00Z", "2025-11-02T06:45:00Z"}));
}

TEST(CronJobs, AWallClockSetByHandRecomputesTheDueTime) {
  Bench back("2025-01-06T10:00:30Z");
  back.add("0 * * * * *");
  back.clock->jump(-1h);
  back.advance(30s);
  EXPECT_EQ(back.fired, (std::vector<std::string>{"2025-01-06T09:01:00Z"}));

  Bench forward("2025-01-06T10:00:30Z");
  forward.add("0 * * * * *");
  forward.clock->jump(2h);
  forward.advance(30s);
  // One firing at the new clock's minute, not one per minute skipped.
  EXPECT_EQ(forward.fired, (std::vector<std::string>{"2025-01-06T12:01:00Z"}));
}

TEST(CronJobs, ADueTimeLongPastIsNotMadeUp) {
  Bench bench("2025-01-06T10:00:30Z");
  bench.add("0 * * * * *");
  // The process stands still for five minutes (both clocks move, nothing runs meanwhile).
  bench.clock->advance(300s);
  bench.io.poll();
  EXPECT_TRUE(bench.fired.empty());
  bench.advance(60s);
  EXPECT_EQ(bench.fired, (std::vector<std::string>{"2025-01-06T10:06:00Z"}));
}

TEST(CronJobs, RemovedJobsFireNoMore) {
  Bench bench("2025-01-06T10:00:30Z");
  const Uuid id = bench.add("0 * * * * *");
  bench.advance(31s);
  EXPECT_EQ(bench.fired.size(), 1u);
  EXPECT_TRUE(bench.remove(id));
  bench.advance(180s);
  EXPECT_EQ(bench.fired.size(), 1u);
  EXPECT_EQ(bench.clock->sleepers(), 0u);
  EXPECT_EQ(bench.scheduler->size(), 0u);
  auto again = bench.remove(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no scheduled job has the id " + to_string(id));
  EXPECT_FALSE(make_cron_job("0 61 * * * *", nullptr, new_uuid_v4(), {}));
}

}  // namespace
}  // namespace corvane::scheduler
