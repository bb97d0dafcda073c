// Costs of the scheduler: a sync pass over 1,000 scheduled interfaces of the configuration
// registry (100 configurations of 10 interfaces), both the pass that registers every job and the
// pass that finds nothing changed (target: under 100 ms), and the one statement a firing costs
// before its run, the minute claim in `cx_scheduler_ticks`. The claim needs PostgreSQL:
// CORVANE_TEST_PG_URL names the server, on which a database of its own is created
// (scripts/load/scheduler.sh starts one).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/types/integration_config.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "scheduler/scheduler_store.hpp"
#include "loading/config_registry.hpp"
#include "loading/config_store.hpp"
#include "postgres/pg_pool.hpp"
#include "scheduler/local_scheduler.hpp"
#include "scheduler/self_hosted.hpp"

namespace {

using namespace corvane;

core::Runtime& runtime() {
  static auto rt = std::move(*core::Runtime::create({}));
  return *rt;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  return core::block_on(runtime(), std::move(task));
}

// 100 configurations of 10 scheduled interfaces in the process's registry.
void fill_registry() {
  static const bool filled = [] {
    for (int c = 0; c < 100; ++c) {
      boost::json::object interfaces;
      for (int i = 0; i < 10; ++i) {
        interfaces[fmt::format("job{}", i)] = boost::json::parse(fmt::format(
            R"({{"schedule":{{"cron":"{} 3 * * *","enabled":true,"timezone":"Europe/Berlin"}},)"
            R"("actions":[{{"name":"A","json_output":1}}]}})",
            i));
      }
      auto config = config::deserialize_integration_config_from_value(
          boost::json::object{{"name", fmt::format("config{}", c)}, {"interfaces", interfaces}});
      const std::filesystem::path key = fmt::format("/bench/config{}.yaml", c);
      loading::config_registry().replace(
          key, std::make_shared<const loading::ConfigStore>(loading::file_store(
                   std::make_shared<const config::IntegrationConfig>(std::move(*config)),
                   loading::ConfigOrigin::Directory, key, {}, false)));
    }
    return true;
  }();
  (void)filled;
}

std::shared_ptr<scheduler::LocalScheduler> started_scheduler() {
  scheduler::LocalSchedulerOptions options;
  options.on_tick = [](std::string, std::string) {};
  auto local = std::make_shared<scheduler::LocalScheduler>(std::move(options));
  if (!run(local->start_job_scheduler(runtime().io_context().get_executor()))) std::abort();
  return local;
}

void sync_pass_registering_all(benchmark::State& state) {
  fill_registry();
  for (auto _ : state) {
    state.PauseTiming();
    auto local = started_scheduler();
    state.ResumeTiming();
    run(local->sync_local_jobs());
    state.PauseTiming();
    if (run(local->registered_jobs()).size() != 1000) state.SkipWithError("not 1,000 jobs");
    local.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(sync_pass_registering_all)->Unit(benchmark::kMillisecond)->UseRealTime();

void sync_pass_unchanged(benchmark::State& state) {
  fill_registry();
  auto local = started_scheduler();
  run(local->sync_local_jobs());
  for (auto _ : state) run(local->sync_local_jobs());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}
BENCHMARK(sync_pass_unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

std::optional<postgres::PgPool> ticks_database() {
  const char* url = std::getenv("CORVANE_TEST_PG_URL");
  if (!url) return std::nullopt;
  std::random_device random;
  const std::string name = fmt::format("tick_bench_{:08x}", random());
  auto server = run(postgres::pg_pool_from_url(url));
  if (!server || !run(postgres::pg_simple_query(*server, "CREATE DATABASE " + name))) return std::nullopt;
  std::string base(url);
  auto pool = run(postgres::pg_pool_from_url(base.substr(0, base.rfind('/') + 1) + name));
  if (!pool || !run(postgres::pg_simple_query(*pool, scheduler::kTicksTable))) return std::nullopt;
  return std::move(*pool);
}

// One firing's claim: a new interface name each time, so every claim inserts its row.
void tick_claim(benchmark::State& state) {
  static const auto pool = ticks_database();
  if (!pool) {
    state.SkipWithError("no PostgreSQL (CORVANE_TEST_PG_URL) or the set-up failed");
    return;
  }
  static std::uint64_t n = 0;  // across repetitions too
  for (auto _ : state) {
    const bool won = run(scheduler::claim_tick(&*pool, "bench", fmt::format("i{}", n++), "node"));
    if (!won) state.SkipWithError("a fresh minute was not won");
  }
}
BENCHMARK(tick_claim)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The claim another node already holds: the losing firing's one statement.
void tick_claim_lost(benchmark::State& state) {
  static const auto pool = ticks_database();
  if (!pool) {
    state.SkipWithError("no PostgreSQL (CORVANE_TEST_PG_URL) or the set-up failed");
    return;
  }
  (void)run(scheduler::claim_tick(&*pool, "bench", "held", "other-node"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(run(scheduler::claim_tick(&*pool, "bench", "held", "node")));
  }
}
BENCHMARK(tick_claim_lost)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
