// Sync passes of the local cron scheduler: jobs registered, kept, replaced and removed as the
// scheduled interfaces change, their log lines, the sync task's one pass per request, and a firing
// handing the names of its job on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "fake_clock.hpp"
#include "loading/config_registry.hpp"
#include "loading/config_store.hpp"
#include "scheduler/local_scheduler.hpp"
#include "scheduler/self_hosted.hpp"
#include "support.hpp"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogLines;

using testing::lines_with;

// Makes a schedule that is switched on; without a zone argument its timezone stays empty. The cron
// text is taken as it is, so a test can also pass one that does not parse.
config::Schedule schedule(std::string cron, std::optional<std::string> zone = std::nullopt) {
  config::Schedule s;
  s.cron = std::move(cron);
  s.enabled = true;
  s.timezone = std::move(zone);
  return s;
}

// Runs the ready handlers until the operation has finished (nothing here waits on real time).
template <typename T>
T drive(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  // Stays empty until the completion handler runs, which makes it both the result and the sign
  // that the loop below may stop. T needs a default constructor for the fallback at the end.
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    // Rethrown inside a handler, the exception leaves through io.poll() on the test's thread, so
    // the test fails with the operation's own error.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // The bound turns an operation that never finishes into a failed expectation instead of a
  // hanging test.
  for (int i = 0; !out && i < 100000; ++i) io.poll();
  EXPECT_TRUE(out);
  return out ? std::move(*out) : T{};
}

// The same loop for operations without a result: a flag takes the place of the optional, as the
// completion handler receives only the exception.
void drive(boost::asio::io_context& io, boost::asio::awaitable<void> op) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  for (int i = 0; !done && i < 100000; ++i) io.poll();
  EXPECT_TRUE(done);
}

// A local scheduler on a fake clock, with the wanted jobs and the firings kept as plain vectors.
// The callbacks capture this, so a fixture must stay where it was built.
struct Fixture {
  boost::asio::io_context io;
  // Without outstanding work, poll() would put the io_context in its stopped state, and later
  // polls would run nothing until a restart.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  // 480000 hours are exactly 20000 days, so the clock starts at midnight UTC, on a full minute. A
  // job for every minute is then first due 60 seconds later.
  std::shared_ptr<FakeClock> clock =
      std::make_shared<FakeClock>(std::chrono::system_clock::time_point(std::chrono::hours(480000)));
  std::vector<DesiredJob> desired;
  std::vector<std::pair<std::string, std::string>> ticks;
  std::shared_ptr<LocalScheduler> scheduler;

  Fixture() {
    LocalSchedulerOptions options;
    options.clock = clock;
    // Returns a copy of the vector as it is at the time of the call, so a test edits desired
    // between passes and the next pass sees the change.
    options.desired = [this] { return desired; };
    options.on_tick = [this](std::string c, std::string i) { ticks.emplace_back(c, i); };
    scheduler = std::make_shared<LocalScheduler>(std::move(options));
    // The collected lines outlive a single fixture; those of an earlier test would spoil the
    // counts.
    LogLines::get().clear();
  }
  void sync() { drive(io, scheduler->sync_local_jobs()); }
  RegisteredJobs registered() { return drive(io, scheduler->registered_jobs()); }
  // Only adds to the wanted list; nothing is registered before the next sync().
  void want(std::string config, std::string interface, config::Schedule s) {
    desired.push_back(DesiredJob{std::move(config), std::move(interface), std::nullopt, std::move(s)});
  }
};

// The counts of the latest pass as "registered/desired", for example "1/2" when one of two wanted
// jobs could not be registered, or "none" if no pass has logged its counts.
std::string synced_counts() {
  auto lines = lines_with("local jobs synced");
  if (lines.empty()) return "none";
  const auto& last = lines.back();
  return boost::json::serialize(last.at("registered")) + "/" +
         boost::json::serialize(last.at("desired"));
}

// The wanted job shows that the early pass returns without registering anything, rather than
// finding nothing to do. The last two lines check that only the first start reports true.
TEST(LocalScheduler, APassBeforeTheSchedulerStartsDoesNothing) {
  Fixture f;
  f.want("orders", "hourly", schedule("0 * * * *"));
  f.sync();
  EXPECT_TRUE(f.registered().empty());
  EXPECT_TRUE(LogLines::get().matching("local jobs synced").empty());
  ASSERT_TRUE(drive(f.io, f.scheduler->start_job_scheduler(f.io.get_executor())));
  EXPECT_FALSE(drive(f.io, f.scheduler->start_job_scheduler(f.io.get_executor())));
}

// One fixture goes through a chain of changes, and each step builds on the state the one before it
// left. The log is cleared before each change that counts lines, so the counts belong to a single
// pass.
TEST(LocalScheduler, PassesFollowTheScheduledInterfaces) {
  Fixture f;
  ASSERT_TRUE(drive(f.io, f.scheduler->start_job_scheduler(f.io.get_executor())));
  f.want("orders", "a", schedule("*/5 * * * *"));
  f.want("orders", "b", schedule("0 3 * * *"));
  f.want("orders", "c", schedule("30 2 * * MON", "Europe/Berlin"));
  f.sync();
  EXPECT_EQ(synced_counts(), "3/3");
  EXPECT_EQ(lines_with("registered scheduled job").size(), 3u);
  // The ids of the first pass are the baseline: an id still found here later means the job was
  // kept, a new one means it was replaced.
  const auto first = f.registered();

  // Disabled (no longer desired): unregistered.
  LogLines::get().clear();
  // Takes away "c", the last one wanted; "a" and "b" keep the indexes 0 and 1 that the steps below
  // use.
  f.desired.pop_back();
  f.sync();
  ASSERT_EQ(lines_with("unregistered scheduled job").size(), 1u);
  EXPECT_EQ(lines_with("unregistered scheduled job")[0].at("interface_name"), "c");
  EXPECT_EQ(synced_counts(), "2/2");

  // Only the time zone changes: nothing is touched, the old schedule copy stays.
  LogLines::get().clear();
  f.desired[0].schedule.timezone = "America/New_York";
  f.sync();
  EXPECT_TRUE(lines_with("registered scheduled job").empty());
  EXPECT_TRUE(lines_with("unregistered scheduled job").empty());
  for (const auto& [id, entry] : f.registered()) {
    if (entry.interface_name == "a") {
      // The registered entry still has no zone although the wanted schedule now names one, and its
      // id is the one from the first pass.
      EXPECT_FALSE(entry.schedule.timezone);
      EXPECT_TRUE(first.contains(id));
    }
  }

  // The cron text changes: a new job under a new id, no unregistered line.
  LogLines::get().clear();
  f.desired[1].schedule.cron = "0 4 * * *";
  f.sync();
  EXPECT_TRUE(lines_with("unregistered scheduled job").empty());
  ASSERT_EQ(lines_with("registered scheduled job").size(), 1u);
  for (const auto& [id, entry] : f.registered()) {
    if (entry.interface_name == "b") {
      EXPECT_EQ(entry.schedule.cron, "0 4 * * *");
      EXPECT_FALSE(first.contains(id));
    }
  }

  // A rename: unregistered under the old name, registered under the new one.
  LogLines::get().clear();
  // The cron text is the same as before, so it is the name alone that makes this one job going and
  // another coming.
  f.desired[0].interface_name = "a2";
  f.sync();
  ASSERT_EQ(lines_with("unregistered scheduled job").size(), 1u);
  EXPECT_EQ(lines_with("unregistered scheduled job")[0].at("interface_name"), "a");
  ASSERT_EQ(lines_with("registered scheduled job").size(), 1u);
  EXPECT_EQ(lines_with("registered scheduled job")[0].at("interface_name"), "a2");
  EXPECT_EQ(synced_counts(), "2/2");

  // Everything goes.
  f.desired.clear();
  f.sync();
  EXPECT_EQ(synced_counts(), "0/0");
  EXPECT_TRUE(f.registered().empty());
}

TEST(LocalScheduler, AnExpressionThatDoesNotParseIsReportedOnEveryPass) {
  Fixture f;
  ASSERT_TRUE(drive(f.io, f.scheduler->start_job_scheduler(f.io.get_executor())));
  f.want("orders", "good", schedule("* * * * *"));
  // A minute field ends at 59, so 61 is refused while the good job beside it is registered.
  f.want("orders", "bad", schedule("61 * * * *"));
  f.sync();
  f.sync();
  const auto invalid = lines_with("invalid cron expression, skipping job registration");
  // One line for each of the two passes: the failure is not remembered and silenced.
  ASSERT_EQ(invalid.size(), 2u);
  EXPECT_EQ(invalid[0].at("cron"), "61 * * * *");
  EXPECT_EQ(invalid[0].at("interface_name"), "bad");
  // The bad job still counts as desired but not as registered.
  EXPECT_EQ(synced_counts(), "1/2");
}

TEST(LocalScheduler, FiringsHandTheirNamesOn) {
  Fixture f;
  ASSERT_TRUE(drive(f.io, f.scheduler->start_job_scheduler(f.io.get_executor())));
  f.want("orders", "every_minute", schedule("* * * * *"));
  f.sync();
  // Steps of one second, each followed by a poll, let the job wake at its due time; a single jump
  // of two minutes could leave a due time too far in the past to be fired. From the full minute,
  // 120 steps reach two due times, at 60 and 120 seconds.
  for (int i = 0; i < 120; ++i) {
    f.clock->advance(1s);
    f.io.poll();
  }
  ASSERT_EQ(f.ticks.size(), 2u);
  EXPECT_EQ(f.ticks[0], (std::pair<std::string, std::string>{"orders", "every_minute"}));
}

TEST(LocalScheduler, OneSyncPassPerRequest) {
  Fixture f;
  ASSERT_TRUE(drive(f.io, f.scheduler->start_job_scheduler(f.io.get_executor())));
  loading::ChangeSignalSlot slot;
  int passes = 0;
  // The first pass receives a second request while it runs.
  LocalSchedulerOptions options;
  options.clock = f.clock;
  options.on_tick = [](std::string, std::string) {};
  options.desired = [&] {
    // A request sent from inside the running pass must not be lost: it has to lead to another pass
    // after this one.
    if (++passes == 1) slot.send();
    return std::vector<DesiredJob>{};
  };
  auto scheduler = std::make_shared<LocalScheduler>(std::move(options));
  ASSERT_TRUE(drive(f.io, scheduler->start_job_scheduler(f.io.get_executor())));
  auto task = SyncTask::spawn(f.io.get_executor(), scheduler, slot);
  f.io.poll();
  // Spawning the task runs no pass by itself; it waits for a request.
  EXPECT_EQ(passes, 0);
  slot.send();
  for (int i = 0; i < 50; ++i) f.io.poll();
  // One pass for the request above and one for the request sent during the first pass.
  EXPECT_EQ(passes, 2);
  slot.send();
  slot.send();
  for (int i = 0; i < 50; ++i) f.io.poll();
  // The two requests sent before any poll are not merged into one: 2 + 2 = 4.
  EXPECT_EQ(passes, 4);
}

TEST(LocalScheduler, DesiredJobsComeFromEnabledSchedulesOfTheRegistry) {
  auto config = config::read_integration_config_yaml(R"(name: nightly
interfaces:
  on:
    schedule: {cron: "0 1 * * *", enabled: true, timezone: Europe/Berlin}
    actions: [{name: A, input: "x"}]
  off:
    schedule: {cron: "0 2 * * *", enabled: false}
    actions: [{name: A, input: "x"}]
  plain:
    actions: [{name: A, input: "x"}]
)");
  ASSERT_TRUE(config) << config.error();
  auto shared = std::make_shared<const config::IntegrationConfig>(std::move(*config));
  const std::filesystem::path key = "/scheduler-test/nightly.yaml";
  auto store = loading::file_store(shared, loading::ConfigOrigin::Directory, key, {}, false);
  loading::config_registry().replace(key, std::make_shared<const loading::ConfigStore>(store));
  const auto jobs = desired_jobs_from_registry();
  // Removed before the first assertion on the jobs, since a failing ASSERT leaves the test at once
  // and would leave the entry in the registry for later tests.
  loading::config_registry().remove(key);
  std::vector<std::string> names;
  for (const auto& job : jobs)
    if (job.config_name == "nightly") names.push_back(job.interface_name);
  // "off" has a schedule that is not enabled and "plain" has none, so neither is wanted.
  ASSERT_EQ(names, std::vector<std::string>{"on"});
  for (const auto& job : jobs) {
    if (job.config_name == "nightly") {
      EXPECT_EQ(job.schedule.timezone, "Europe/Berlin");
    }
  }
}

// Two files of one configuration name: a firing knows its configuration by name alone, so the
// first file by path is the one it runs in, and the only one whose schedules are wanted.
TEST(LocalScheduler, OfTwoFilesOfOneNameTheFirstByPathIsScheduledAndRun) {
  std::vector<std::filesystem::path> keys;
  std::vector<std::shared_ptr<const config::IntegrationConfig>> configs;
  // The key number is 2 minus the keys so far: the 02:00 file becomes 2.yaml and the 01:00 file
  // 1.yaml. Path order is thus the reverse of loading order, and a choice by loading order would
  // show.
  for (const char* cron : {"0 2 * * *", "0 1 * * *"}) {
    auto config = config::read_integration_config_yaml(
        std::string("name: twice\ninterfaces:\n  job:\n    schedule: {cron: \"") + cron +
        "\", enabled: true}\n    actions: [{name: A, input: \"x\"}]\n");
    ASSERT_TRUE(config) << config.error();
    configs.push_back(std::make_shared<const config::IntegrationConfig>(std::move(*config)));
    // The second file read sorts first.
    keys.emplace_back("/scheduler-twice/" + std::to_string(2 - keys.size()) + ".yaml");
    auto store = loading::file_store(configs.back(), loading::ConfigOrigin::Directory,
                                     keys.back(), {}, false);
    loading::config_registry().replace(keys.back(),
                                       std::make_shared<const loading::ConfigStore>(store));
  }
  const auto jobs = desired_jobs_from_registry();
  const auto found = find_loaded_config("twice");
  // Both lookups are done by now; the last expectation needs the registry without these two files.
  for (const auto& key : keys) loading::config_registry().remove(key);
  std::vector<std::string> crons;
  for (const auto& job : jobs)
    if (job.config_name == "twice") crons.push_back(job.schedule.cron);
  EXPECT_EQ(crons, std::vector<std::string>{"0 1 * * *"});
  // Compares pointers: the very configuration object of 1.yaml is found, not just one with equal
  // content.
  EXPECT_EQ(found, configs[1]);
  EXPECT_FALSE(find_loaded_config("twice"));
}

}  // namespace
}  // namespace corvane::scheduler
