// Detached runs: the organisation cap, the node permits, the caps' settings, the runtime cap, the
// pruning of idle counters and the duration metrics.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "deferred/detach.hpp"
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

}  // namespace
}  // namespace corvane::deferred
