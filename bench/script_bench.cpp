// Costs of the code action's embedded engine: a trivial script through the whole path (CPU-pool
// permit, blocking-pool hand-off, fresh runtime and context, set-up scripts, payload in, result
// out; target: at most 1 ms median), the engine alone, `each_item` over 1,000 items, and the first
// use of the date library, which a script that never touches dates does not pay.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "script/code_action.hpp"
#include "script/engine.hpp"

namespace {

using namespace corvane;

core::Runtime& runtime() {
  static auto rt = std::move(*core::Runtime::create({}));
  return *rt;
}

boost::json::value order_lines(std::size_t n) {
  boost::json::array lines;
  for (std::size_t i = 0; i < n; ++i) {
    lines.push_back(boost::json::object{{"sku", "item-" + std::to_string(i)}, {"qty", i % 7}, {"price", 1.5}});
  }
  return lines;
}

script::ScriptRun engine_run(std::string source, boost::json::value items, bool each_item = false) {
  script::ScriptRun run;
  run.source = std::move(source);
  run.items = std::move(items);
  run.actions = boost::json::object{};
  run.meta = script::script_meta("bench", "code");
  run.each_item = each_item;
  return run;
}

void whole_path_trivial(benchmark::State& state) {
  const config::CodeAction code(std::string("return items.length;"));
  const auto items = order_lines(3);
  for (auto _ : state) {
    auto out = core::block_on(runtime(), script::run_code_action(code, items, boost::json::object{},
                                                                  "bench", "code", Owner::node()));
    if (!out) state.SkipWithError(out.error().c_str());
  }
}
BENCHMARK(whole_path_trivial)->Unit(benchmark::kMicrosecond)->UseRealTime();

void engine_trivial(benchmark::State& state) {
  const auto items = order_lines(3);
  for (auto _ : state) {
    auto out = script::run_script_embedded(engine_run("return items.length;", items));
    if (!out) state.SkipWithError(out.error().c_str());
  }
}
BENCHMARK(engine_trivial)->Unit(benchmark::kMicrosecond);

void each_item_1000(benchmark::State& state) {
  const auto items = order_lines(1000);
  for (auto _ : state) {
    auto out = script::run_script_embedded(
        engine_run("return { sku: $json.sku, amount: $json.qty * $json.price };", items, true));
    if (!out) state.SkipWithError(out.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(each_item_1000)->Unit(benchmark::kMillisecond);

void dates_first_use(benchmark::State& state) {
  for (auto _ : state) {
    auto out = script::run_script_embedded(
        engine_run("return DateTime.fromMillis(0, { zone: 'utc' }).toISO();", nullptr));
    if (!out) state.SkipWithError(out.error().c_str());
  }
}
BENCHMARK(dates_first_use)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
