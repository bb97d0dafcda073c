// Detached runs: the organisation cap, the node permits, the caps' settings, the runtime cap, the
// pruning of idle counters, the duration metrics, and the shut-down's wait and cut (the runs it
// cuts logged and stopped, their commands' children reaped, their `seen` ids given back).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "config/types/action.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "deferred/detach.hpp"
#include "state/state_dispatch.hpp"
#include "support/child_processes.hpp"
#include "telemetry/api_counter.hpp"
#include "support.hpp"

namespace corvane::deferred {
namespace {

using testing::LogLines;
using namespace std::chrono_literals;

constexpr std::string_view kConfig = R"({"name":"cfg","interfaces":{"work":{"actions":[
    {"name":"slow","database":"x"},
    {"name":"later","database":"x","depends_on":["slow"]}]}}})";

class Detached : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CORVANE__MAX_DETACHED_RUNS");
    ::unsetenv("CORVANE__MAX_DETACHED_RUNS_GLOBAL");
    ::unsetenv("CORVANE__DETACHED_STOP_TIMEOUT_SECS");
    LogLines::get().clear();
  }
  void TearDown() override { SetUp(); }

  // A run of "work" whose first action sleeps `ms`.
  DetachedRun work(int ms) {
    DetachedRun run;
    run.request.interface_name = "work";
    run.request.config = config_;
    run.request.input.body = boost::json::object{{"sleep_ms", ms}};
    run.services = services_;
    run.labels.configuration = "cfg";
    return run;
  }
  std::expected<std::string, std::string> spawn(DetachedRuns& runs, std::string key, int ms) {
    return runs.spawn(testing::runtime().io_context().get_executor(), std::move(key), work(ms));
  }
  // Waits (a few seconds at most) until the key's counter is back to zero.
  static bool drained(DetachedRuns& runs, const std::string& key) {
    for (int i = 0; i < 500; ++i) {
      if (runs.org_counter(key)->load() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<testing::StandInKind> kind_ = std::make_shared<testing::StandInKind>();
  std::shared_ptr<runners::RunServices> services_ = testing::services_with(kind_);
  std::shared_ptr<const config::IntegrationConfig> config_ = testing::config_from(kConfig);
};

TEST_F(Detached, TheOrganisationCapRefusesUntilARunFinishes) {
  ::setenv("CORVANE__MAX_DETACHED_RUNS", "2", 1);
  DetachedRuns runs(256);
  auto first = spawn(runs, "A", 300);
  auto second = spawn(runs, "A", 300);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 36u);
  EXPECT_NE(*first, *second);
  auto third = spawn(runs, "A", 0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(),
            "organisation is at its limit of 2 concurrent respond: early runs; retry when one "
            "finishes, or raise CORVANE__MAX_DETACHED_RUNS");
  EXPECT_EQ(runs.org_counter("A")->load(), 2u);
  ASSERT_TRUE(drained(runs, "A"));
  EXPECT_EQ(runs.free_permits(), 256u);
  EXPECT_TRUE(spawn(runs, "A", 0));
  ASSERT_TRUE(drained(runs, "A"));
  EXPECT_EQ(LogLines::get().count("detached run finished"), 3u);
}

TEST_F(Detached, TheNodeCapRefusesAnotherKeyAndUndoesItsCount) {
  ::setenv("CORVANE__MAX_DETACHED_RUNS_GLOBAL", "1", 1);
  DetachedRuns runs(1);
  ASSERT_TRUE(spawn(runs, "A", 300));
  auto refused = spawn(runs, "B", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "this node is at its limit of 1 concurrent respond: early runs; retry shortly");
  EXPECT_EQ(runs.org_counter("B")->load(), 0u);
  ASSERT_TRUE(drained(runs, "A"));
  EXPECT_EQ(runs.free_permits(), 1u);
}

TEST_F(Detached, CapSettings) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"0", 0}, {"-3", 64}, {"abc", 64}, {" 5", 64}, {"+5", 5}, {"12", 12}, {nullptr, 64}};
  for (const auto& [value, cap] : cases) {
    if (value) {
      ::setenv("CORVANE__MAX_DETACHED_RUNS", value, 1);
    } else {
      ::unsetenv("CORVANE__MAX_DETACHED_RUNS");
    }
    EXPECT_EQ(org_detached_cap("any"), cap) << (value ? value : "unset");
  }
}

TEST_F(Detached, TheRuntimeCapAbandonsTheRun) {
  DetachedRuns runs(256, 100ms);
  ASSERT_TRUE(spawn(runs, "", 10'000));
  ASSERT_TRUE(drained(runs, ""));
  EXPECT_EQ(LogLines::get().count("detached run hit its runtime cap and was abandoned"), 1u);
  EXPECT_EQ(kind_->calls, 1);  // the later action never ran
  EXPECT_EQ(kind_->in_flight, 0);
  EXPECT_EQ(runs.free_permits(), 256u);
}

TEST_F(Detached, IdleCountersArePrunedAtTheLimit) {
  DetachedRuns runs(256);
  auto busy = runs.org_counter("busy");
  for (std::size_t i = 1; i < kDetachedRegistryPrune; ++i) runs.org_counter("k" + std::to_string(i));
  EXPECT_EQ(runs.keys(), kDetachedRegistryPrune);
  auto again = runs.org_counter("busy");  // a known key: nothing pruned
  EXPECT_EQ(again, busy);
  runs.org_counter("new");
  EXPECT_EQ(runs.keys(), 2u);  // the held counter stays, the new one joins
}

TEST_F(Detached, DurationGoesIntoTheRequestCounter) {
  DetachedRuns runs(256);
  auto counter = std::make_shared<telemetry::ApiCounter>();
  auto run = work(0);
  run.counter = counter;
  run.labels.organization = "org";
  run.labels.configuration = "cfg-uuid";
  run.labels.environment = "production";
  ASSERT_TRUE(runs.spawn(testing::runtime().io_context().get_executor(), "", std::move(run)));
  ASSERT_TRUE(drained(runs, ""));
  const telemetry::ApiCounterLabels labels{"org", "cfg-uuid", "production", "unmanaged",
                                             "unknown", "http"};
  EXPECT_EQ(counter->total({"config_run", "ms_bin_100", labels}), 1u);
  auto counts = counter->counts();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].first.metric, "ms");
  EXPECT_LT(counts[0].second, 100u);
}

TEST_F(Detached, StopBoundSettings) {
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {nullptr, 20s}, {"0", 0s}, {"5", 5s}, {"abc", 20s}, {"-1", 20s}, {"99999999999", 86'400s}};
  for (const auto& [value, bound] : cases) {
    if (value) {
      ::setenv("CORVANE__DETACHED_STOP_TIMEOUT_SECS", value, 1);
    } else {
      ::unsetenv("CORVANE__DETACHED_STOP_TIMEOUT_SECS");
    }
    EXPECT_EQ(detached_stop_bound(), bound) << (value ? value : "unset");
  }
}

// A run that ends within the stop's bound is waited for and finishes; one that does not is cut:
// one WARN line naming it, its later action never runs, its slot comes back, and no later line
// calls it finished or failed. Once the stop has cut, no run is admitted.
TEST_F(Detached, TheStopWaitsWithinItsBoundThenCutsTheRest) {
  DetachedRuns runs(256);
  auto quick = spawn(runs, "", 300);
  auto slow = spawn(runs, "", 30'000);
  ASSERT_TRUE(quick && slow);
  EXPECT_EQ(runs.stop(2s), 1u);
  auto cut = LogLines::get().matching("detached run cut at shut-down");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_NE(cut[0].find(R"("level":"WARN")"), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find(*slow), std::string::npos) << cut[0];
  EXPECT_NE(cut[0].find(R"("interface":"work")"), std::string::npos) << cut[0];
  EXPECT_EQ(cut[0].find(*quick), std::string::npos) << cut[0];
  auto finished = LogLines::get().matching("detached run finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find(*quick), std::string::npos);
  EXPECT_EQ(LogLines::get().count("detached run failed"), 0u);
  EXPECT_EQ(kind_->calls, 3);  // both of the quick run, the first of the slow one
  EXPECT_EQ(kind_->in_flight, 0);
  ASSERT_TRUE(drained(runs, ""));
  EXPECT_EQ(runs.free_permits(), 256u);
  auto refused = spawn(runs, "", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "this node is shutting down; retry shortly");
  EXPECT_EQ(runs.org_counter("")->load(), 0u);
  EXPECT_EQ(runs.free_permits(), 256u);
}

// The ids a run added to a `seen` set stay there when it finishes, and go back when it is cut by
// the stop or by its runtime cap, so that the same delivery is new again.
TEST_F(Detached, ACutRunGivesBackItsSeenIds) {
  auto config = testing::config_from(R"({"name":"hooks","interfaces":{"work":{"actions":[
      {"name":"Seen","state":{"seen":{"key":"deliveries","id":"a|body::delivery|"}}},
      {"name":"slow","database":"x","depends_on":["Seen"]}]}}})");
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration cap;
    int sleep_ms;
    bool kept;
  };
  const Case cases[] = {{"finished", 60s, 0, true},
                        {"cut by the stop", 60s, 30'000, false},
                        {"cut by its cap", 200ms, 30'000, false}};
  for (const auto& c : cases) {
    const std::string delivery = std::string("d-") + c.name + "-" + std::to_string(::getpid());
    // Whether the set holds the delivery, read without adding it.
    const auto held = [&] {
      config::StateGet get;
      get.key = "deliveries";
      const config::StateAction read(std::in_place_index<0>, get);
      const state::StateRouting routing{.run_mode = RunMode::Cli};
      auto op = state::execute_state_action(read, "hooks", "", routing);
      auto out = core::block_on(testing::runtime(), std::move(op));
      if (!out || !out->at("value").is_array()) return false;
      const auto& set = out->at("value").as_array();
      return std::find(set.begin(), set.end(), boost::json::value(delivery)) != set.end();
    };
    kind_->calls = 0;
    DetachedRuns runs(256, c.cap);
    DetachedRun run = work(c.sleep_ms);
    run.request.config = config;
    run.request.input.body = boost::json::object{{"sleep_ms", c.sleep_ms}, {"delivery", delivery}};
    ASSERT_TRUE(runs.spawn(testing::runtime().io_context().get_executor(), "", std::move(run)));
    for (int i = 0; i < 500 && kind_->calls == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(kind_->calls, 1) << c.name;  // past the `seen` action
    if (c.cap < 1s) {
      for (int i = 0; i < 500 && held(); ++i) std::this_thread::sleep_for(10ms);
    } else {
      runs.stop(c.sleep_ms > 0 ? 100ms : 5s);
    }
    EXPECT_EQ(held(), c.kept) << c.name;
    ASSERT_TRUE(drained(runs, "")) << c.name;
  }
}

// A cut run's command is killed with its whole process group, and the command's own process (the
// group's leader) is reaped by the time the stop returns.
TEST_F(Detached, ACutRunsCommandGroupIsKilledAndReaped) {
  const std::string pid_file = "/tmp/cx-detached-cut-" + std::to_string(::getpid());
  std::filesystem::remove(pid_file);
  auto config = testing::config_from(
      R"({"name":"cmd","interfaces":{"work":{"actions":[{"name":"C","command":{"run":)" +
      json::quoted("sh -c 'echo $$ > " + pid_file + "; sleep 30 & sleep 30'") + "}}]}}}");
  DetachedRuns runs(256);
  DetachedRun run = work(0);
  run.request.config = config;
  ASSERT_TRUE(runs.spawn(testing::runtime().io_context().get_executor(), "", std::move(run)));
  pid_t shell = 0;
  for (int i = 0; i < 500 && shell == 0; ++i) {
    std::ifstream file(pid_file);
    file >> shell;
    if (shell == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(shell, 0);
  const pid_t group = corvane::testing::group_of(shell);
  ASSERT_GT(group, 0);
  ASSERT_FALSE(corvane::testing::live_in_group(group).empty());
  EXPECT_EQ(runs.stop(100ms), 1u);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(group)));
  std::set<pid_t> left = corvane::testing::live_in_group(group);
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = corvane::testing::live_in_group(group);
  }
  EXPECT_TRUE(left.empty());
  std::filesystem::remove(pid_file);
}

}  // namespace
}  // namespace corvane::deferred
