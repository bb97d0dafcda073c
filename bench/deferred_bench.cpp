// Costs of the deferred library: a lookup of 1,000 trivial items at concurrency 10 (items per
// second), and one claim of 25 due runs in a table of 100,000 parked ones (it must go through
// the `cx_deferred_runs_due` index). The claim needs PostgreSQL: CORVANE_TEST_PG_URL names the
// server, on which a database of its own is created (scripts/load/deferred.sh starts one).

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
#include "deferred/run_store.hpp"
#include "deferred/services.hpp"
#include "runners/interface_run.hpp"

namespace {

using namespace corvane;

// Made on first use and shared by the benchmarks, so its start-up is not paid on each iteration.
core::Runtime& runtime() {
  static auto rt = std::move(*core::Runtime::create({}));
  return *rt;
}

// Bridges the synchronous benchmark code to the coroutines: the task runs on the runtime while the
// calling thread blocks until its result is there.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  return core::block_on(runtime(), std::move(task));
}

std::shared_ptr<const config::IntegrationConfig> lookup_config(std::size_t items) {
  boost::json::array list;
  for (std::size_t i = 0; i < items; ++i) list.push_back(boost::json::object{{"id", i}});
  // Doubled braces are literal ones to fmt; the single {} takes the list. Two items make Members
  // output [{"id":0},{"id":1}], over which Each runs its Echo action, at most 10 at a time.
  auto text = fmt::format(
      R"({{"name":"bench","interfaces":{{"fan":{{"actions":[
         {{"name":"Members","json_output":{}}},
         {{"name":"Each","lookup":"a|Members|","run_when_succeeded":["Members"],
           "lookup_concurrency":10,"actions":[{{"name":"Echo","input":"a|body|"}}]}}]}}}}}})",
      boost::json::serialize(list));
  auto config = config::deserialize_integration_config_from_value(boost::json::parse(text));
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

void lookup_items(benchmark::State& state) {
  const auto items = static_cast<std::size_t>(state.range(0));
  // Config and services are made before the loop, so neither the parsing nor the generated list is
  // timed. Iterations share the config by pointer.
  auto config = lookup_config(items);
  auto services = deferred::deferred_run_services(RunMode::Cli);
  for (auto _ : state) {
    runners::RunRequest request;
    request.interface_name = "fan";
    request.config = config;
    auto result = run(runners::run_interface(std::move(request), services));
    // In this benchmark a set http_code marks a failed run, which must not pass for a fast one.
    if (result.http_code) state.SkipWithError("the lookup failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}
// Wall time, because the work happens on the runtime's threads and the CPU time of the blocked
// caller would miss it.
BENCHMARK(lookup_items)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline of one item: a single run of a two-action interface, started from outside the
// runtime and awaited.
void interface_run_baseline(benchmark::State& state) {
  // B takes A's output and depends on it, so the two actions run one after the other.
  auto config = std::make_shared<const config::IntegrationConfig>(
      *config::deserialize_integration_config_from_value(boost::json::parse(
          R"({"name":"bench","interfaces":{"one":{"actions":[{"name":"A","json_output":1},)"
          R"({"name":"B","input":"a|A|","depends_on":["A"]}]}}})")));
  auto services = deferred::deferred_run_services(RunMode::Cli);
  for (auto _ : state) {
    runners::RunRequest request;
    request.interface_name = "one";
    request.config = config;
    auto result = run(runners::run_interface(std::move(request), services));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(interface_run_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100,000 parked rows, 50,000 of them due; every claim leases 25 of those.
bool fill_store() {
  const char* url = std::getenv("CORVANE_TEST_PG_URL");
  if (!url) return false;
  std::random_device random;
  // A random suffix, since CREATE DATABASE fails on a name that a former run has already used.
  const std::string name = fmt::format("claim_bench_{:08x}", random());
  auto server = run(postgres::pg_pool_from_url(url));
  if (!server || !run(postgres::pg_simple_query(*server, "CREATE DATABASE " + name))) return false;
  std::string base(url);
  // Keeps the server URL up to and including its last slash and puts the new name after it: a URL
  // ending in /postgres then ends in /claim_bench_0000002a.
  auto pool = run(postgres::pg_pool_from_url(base.substr(0, base.rfind('/') + 1) + name));
  // Must precede the INSERT, as the new database has no table of runs yet. It also sets the store
  // that the claims use, which is why they take no pool.
  if (!pool || !run(deferred::attach_run_store(*pool))) return false;
  // Row g is due g seconds ago up to 50,000 and g seconds ahead beyond that. The first future row,
  // 50,001, comes due only after nearly 14 hours, so the due set does not grow during a run.
  // ANALYZE gives the planner statistics on the new rows, on which its choice of index rests.
  auto filled = run(postgres::pg_simple_query(
      *pool,
      "INSERT INTO cx_deferred_runs (run_uuid, org_uuid, environment, config_name, "
      "interface_name, resume_at, payload) SELECT 'r' || g, 'bench', 'production', 'cfg', 'main', "
      "CASE WHEN g <= 50000 THEN now() - g * interval '1 second' ELSE now() + g * interval '1 "
      "second' END, jsonb_build_object('run_uuid', 'r' || g, 'org_uuid', 'bench', 'environment', "
      "'production', 'config_name', 'cfg', 'interface_name', 'main', 'resume_in_secs', 0, "
      "'input', '{}'::jsonb, 'actions', '[]'::jsonb) FROM generate_series(1, 100000) g; "
      "ANALYZE cx_deferred_runs"));
  if (!filled) return false;
  // The plan of the claim's selection, with the values the benchmark uses.
  auto plan = run(postgres::pg_query_json(
      *pool,
      "EXPLAIN SELECT run_uuid FROM cx_deferred_runs WHERE resume_at <= now() ORDER BY resume_at "
      "LIMIT 25 FOR UPDATE SKIP LOCKED",
      {}));
  // Looks for the index name anywhere in the plan's text. A plan without it fails the set-up, so a
  // claim that scans the table is not reported as a valid figure.
  if (plan && boost::json::serialize(*plan).find("cx_deferred_runs_due") == std::string::npos) {
    fmt::print(stderr, "the claim does not use cx_deferred_runs_due: {}\n",
               boost::json::serialize(*plan));
    return false;
  }
  return true;
}

void claim_among_parked(benchmark::State& state) {
  // A static, so the table is filled once even if the library calls this function again, and a
  // failed set-up is not retried.
  static const bool ready = fill_store();
  if (!ready) {
    state.SkipWithError("no PostgreSQL (CORVANE_TEST_PG_URL) or the set-up failed");
    return;
  }
  for (auto _ : state) {
    // The fixed 500 iterations lease at most 12,500 rows of the 50,000 due, so the supply cannot
    // run out. A claim of fewer than 25 is therefore an error, not a sign of an empty table.
    auto claimed = run(deferred::claim_due_deferred_runs(25, 300));
    if (!claimed || claimed->size() != 25) state.SkipWithError("a claim did not lease 25 runs");
    benchmark::DoNotOptimize(claimed);
  }
}
BENCHMARK(claim_among_parked)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
