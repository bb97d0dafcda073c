// One cron tick of a self-hosted node: the parallel-jobs setting, the minute claim shared by the
// nodes of the scheduler database, and whole ticks with their history rows and result files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/types/integration_config.hpp"
#include "core/system_info.hpp"
#include "deferred/services.hpp"
#include "telemetry/api_counter.hpp"
#include "scheduler/scheduler_store.hpp"
#include "loading/config_registry.hpp"
#include "loading/config_store.hpp"
#include "program/process_support.hpp"
#include "runners/process_services.hpp"
#include "scheduler/self_hosted.hpp"
#include "state/pg_state.hpp"
#include "support.hpp"

namespace corvane::scheduler {
namespace {

using testing::LogLines;
using testing::run;

TEST(SelfHostedTick, ParallelJobsSetting) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 5}, {"", 5}, {"+", 5}, {"-3", 5}, {"4x", 5}, {"99999999999999999999", 5},
      {"+7", 7}, {"0", 0}, {"12", 12}, {"18446744073709551615", (std::uint64_t{1} << 61) - 1},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parallel_jobs_from(value), expected) << (value ? *value : "unset");
  }
}

// Waits, when the minute is about to turn, until it has: both claims must see the same minute.
void away_from_the_minute_boundary() {
  const auto now = std::chrono::system_clock::now();
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                          now - std::chrono::floor<std::chrono::minutes>(now))
                          .count();
  if (second >= 57) std::this_thread::sleep_for(std::chrono::seconds(61 - second));
}

TEST(SelfHostedTick, OneClaimPerMinuteAcrossNodes) {
  REQUIRE_SCHEDULER_DB();
  testing::sql_script(scheduler::kTicksTable);
  testing::sql_script("TRUNCATE cx_scheduler_ticks");
  const auto pool = testing::process_pool();
  away_from_the_minute_boundary();
  // Two nodes claim the same minute at once: one wins.
  auto& io = testing::runtime().io_context();
  auto first = boost::asio::co_spawn(io, claim_tick(&pool, "orders", "sync", "node-a"),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, claim_tick(&pool, "orders", "sync", "node-b"),
                                      boost::asio::use_future);
  const bool a = first.get();
  const bool b = second.get();
  EXPECT_NE(a, b);
  EXPECT_FALSE(run(claim_tick(&pool, "orders", "sync", "node-a")));
  // Another interface has a minute of its own; without a database every tick runs.
  EXPECT_TRUE(run(claim_tick(&pool, "orders", "other", "node-a")));
  EXPECT_TRUE(run(claim_tick(nullptr, "orders", "sync", "node-a")));
  auto rows = testing::sql(
      "SELECT claimed_by, scheduled_minute = date_trunc('minute', now()) AS this_minute FROM "
      "cx_scheduler_ticks WHERE interface_name = 'sync'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("claimed_by"), a ? "node-a" : "node-b");
  EXPECT_EQ(rows[0].at("this_minute"), true);

  // A statement that fails skips the tick.
  testing::sql_script("DROP TABLE cx_scheduler_ticks");
  LogLines::get().clear();
  EXPECT_FALSE(run(claim_tick(&pool, "orders", "sync", "node-a")));
  EXPECT_EQ(LogLines::get().count(
                "tick claim query failed; skipping this tick to avoid cross-node double-run"),
            1u);
  testing::sql_script(scheduler::kTicksTable);
}

TEST(SelfHostedStart, NodesStartingTogetherSetUpOneFreshDatabase) {
  REQUIRE_PG_URL(server);
  // Each start's error, empty when it succeeded.
  auto error_of = [](boost::asio::awaitable<std::expected<postgres::PgPool, std::string>> start)
      -> boost::asio::awaitable<std::string> {
    auto done = co_await std::move(start);
    co_return done ? std::string() : done.error();
  };
  scheduler::SchedulerStoreOptions options;
  options.attach_run_store = &deferred::attach_run_store;
  auto& io = testing::runtime().io_context();
  // Eight nodes' start-up steps at once, on three fresh databases in turn: the scheduler's tables,
  // the run store's and the state table. The run store's slot and the state pool keep what the
  // first database gave them, so the later rounds race on the scheduler's tables alone.
  std::string first;
  for (int round = 0; round < 3; ++round) {
    const auto url = deferred::testing::private_database_url(testing::runtime(), server, "schema");
    ASSERT_FALSE(url.empty());
    if (first.empty()) first = url;
    std::vector<std::future<std::string>> starts;
    for (int node = 0; node < 8; ++node) {
      starts.push_back(boost::asio::co_spawn(
          io, error_of(scheduler::scheduler_store_attempt(url, options)), boost::asio::use_future));
      starts.push_back(boost::asio::co_spawn(io, error_of(state::init_state_table(url)),
                                             boost::asio::use_future));
    }
    for (auto& start : starts) EXPECT_EQ(start.get(), "") << "round " << round;
  }
  auto pool = run(postgres::pg_pool_from_url(first));
  ASSERT_TRUE(pool) << pool.error();
  auto tables = run(postgres::pg_query_json(
      *pool,
      "SELECT string_agg(tablename, ',' ORDER BY tablename) AS names FROM pg_tables WHERE "
      "tablename LIKE 'cx\\_%'",
      {}));
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(tables->at(0).at("names"),
            "cx_deferred_runs,cx_scheduler_run_history,cx_scheduler_ticks,cx_state");
}

constexpr const char* kTicker = R"(name: ticker
global:
  variables: {greeting: hello}
interfaces:
  tick:
    schedule: {cron: "* * * * *", enabled: true}
    actions:
      - name: Say
        json_output: {text: "a|var::greeting|"}
  broken:
    schedule: {cron: "* * * * *", enabled: true}
    actions:
      - name: Fail
        http: {url: "http://127.0.0.1:1/nothing-listens-here", method: GET}
)";

TEST(SelfHostedTick, TicksWriteTheirHistoryAndResultFiles) {
  REQUIRE_SCHEDULER_DB();
  runners::install_process_services(RunMode::Server);
  testing::sql_script(std::string(scheduler::kTicksTable) + ";" + scheduler::kRunHistoryTable);
  testing::sql_script("TRUNCATE cx_scheduler_ticks, cx_scheduler_run_history");
  set_scheduler_db(testing::process_pool());
  ASSERT_NE(scheduler_db_pool(), nullptr);
  corvane::testing::TempDir dir;
  ::setenv("CORVANE__SCHEDULER_RESULT_DIR", dir.path().c_str(), 1);

  auto config = config::read_integration_config_yaml(kTicker);
  ASSERT_TRUE(config) << config.error();
  const std::filesystem::path key = "/self-hosted-test/ticker.yaml";
  loading::config_registry().replace(
      key, std::make_shared<const loading::ConfigStore>(loading::file_store(
               std::make_shared<const config::IntegrationConfig>(std::move(*config)),
               loading::ConfigOrigin::Directory, key, {}, false)));

  SelfHostedContext context{deferred::deferred_run_services(RunMode::Server),
                            std::make_shared<telemetry::ApiCounter>()};
  away_from_the_minute_boundary();
  LogLines::get().clear();
  for (const char* interface : {"tick", "broken", "gone"}) {
    auto permit = tick_semaphore().try_acquire();
    ASSERT_TRUE(permit);
    run(run_scheduled_job(context, "ticker", interface, std::move(*permit)));
  }
  run(run_scheduled_job(context, "renamed", "tick", *tick_semaphore().try_acquire()));
  // The same minute again: claimed already, nothing more is written.
  run(run_scheduled_job(context, "ticker", "tick", *tick_semaphore().try_acquire()));
  ::unsetenv("CORVANE__SCHEDULER_RESULT_DIR");

  auto rows = testing::sql(
      "SELECT config_name, interface_name, status, http_status_code, error, result_size_bytes "
      "FROM cx_scheduler_run_history ORDER BY config_name, interface_name");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("config_name"), "renamed");
  EXPECT_EQ(rows[0].at("error"), "config 'renamed' not found in store");
  EXPECT_EQ(rows[0].at("result_size_bytes"), 0);
  EXPECT_EQ(rows[1].at("interface_name"), "broken");
  EXPECT_EQ(rows[1].at("status"), "completed");  // a failure inside the interface is an outcome
  EXPECT_EQ(rows[1].at("http_status_code"), 500);
  EXPECT_EQ(rows[2].at("interface_name"), "gone");
  EXPECT_EQ(rows[2].at("status"), "failed");
  EXPECT_EQ(rows[2].at("error"), "interface 'gone' not found in config 'ticker'");
  EXPECT_EQ(rows[3].at("interface_name"), "tick");
  EXPECT_EQ(rows[3].at("status"), "completed");
  EXPECT_TRUE(rows[3].at("error").is_null());
  EXPECT_TRUE(rows[3].at("http_status_code").is_null());
  // The log tells the status each run answered with: a run that sets none answered 200.
  const auto completed = testing::lines_with("scheduled job completed");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0].at("interface_name"), "tick");
  EXPECT_EQ(completed[0].at("http_status_code"), 200);
  EXPECT_EQ(completed[1].at("interface_name"), "broken");
  EXPECT_EQ(completed[1].at("http_status_code"), 500);

  auto claims = testing::sql("SELECT DISTINCT claimed_by FROM cx_scheduler_ticks");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].at("claimed_by"), boost::json::value(host_name()));

  // The completed tick's file holds the answer, its configuration-wide markers resolved.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "ticker" / "tick")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto document = boost::json::parse(corvane::testing::read_whole(files[0])).as_object();
  EXPECT_EQ(document.at("status"), "completed");
  const auto& say = document.at("output").at("data").at("Say").at("data");
  EXPECT_EQ(say.at("text"), "hello");
  EXPECT_EQ(document.at("result_size_bytes").to_number<std::int64_t>(),
            static_cast<std::int64_t>(boost::json::serialize(document.at("output")).size()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ticker" / "gone"));

  // Only started runs count: "config_run" "count" once per started run (tick and broken).
  telemetry::ApiCounter::Key count_key{"config_run", "count",
                                         {"00000000-0000-0000-0000-000000000000", "ticker",
                                          "local", "unmanaged", "unmanaged", "schedule"}};
  EXPECT_EQ(context.api_counter->total(count_key), 2u);
  loading::config_registry().remove(key);
}

TEST(SelfHostedTick, NoFreePermitSkipsTheFiring) {
  // The semaphore of the process: hold every permit, then a firing starts nothing.
  std::vector<core::SemaphorePermit> held;
  while (auto permit = tick_semaphore().try_acquire()) held.push_back(std::move(*permit));
  LogLines::get().clear();
  start_scheduled_tick(testing::runtime().io_context().get_executor(), SelfHostedContext{},
                       "orders", "sync");
  EXPECT_EQ(LogLines::get().count("at concurrency limit, skipping scheduled tick"), 1u);
}

}  // namespace
}  // namespace corvane::scheduler
