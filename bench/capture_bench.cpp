// Execution capture on the answer path and behind it: the capture decision from 16 threads with
// the global bucket full, half full and low (a drain thread keeps the queue from filling), and
// the writer delivering records to a loopback log store.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
//   cmake --build build-bench --target capture_bench && build-bench/capture_bench

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include <boost/asio/io_context.hpp>

#include "core/runtime.hpp"
#include "managed_mode/capture.hpp"
#include "managed_mode/capture_decision.hpp"
#include "managed_mode/capture_writer.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace corvane;
using namespace corvane::managed_mode;

// So large that what a run spends is lost in it: with a refill of 0, the fill set in start()
// practically holds for the whole run.
constexpr std::int64_t kHuge = std::int64_t{1} << 60;

// State common to the threads of one decision benchmark. Thread 0 calls start() before its loop
// and stop() after it; the library lets no thread into the loop until all have reached it, and
// none out until all are done, so the others always find a live runtime.
struct Shared {
  std::unique_ptr<CaptureRuntime> runtime;
  std::atomic<bool> draining{false};
  std::thread drainer;
  std::vector<std::string> orgs;
  // Built once and shared by pointer, so building JSON stays out of the timings. The writer
  // benchmark uses these two values without calling start().
  std::shared_ptr<const boost::json::value> input =
      std::make_shared<const boost::json::value>(boost::json::parse(R"({"body":{"id":42}})"));
  std::shared_ptr<const boost::json::value> output =
      std::make_shared<const boost::json::value>(boost::json::parse(R"({"ok":true})"));

  void start(double fill) {
    runtime = std::make_unique<CaptureRuntime>(std::uint64_t{1} << 40, unix_ms_now());
    runtime->set_org_bucket_shape(kHuge, 0);
    orgs.clear();
    // These names match those decision() derives from its thread index: 16 threads use org-0 to
    // org-15, each an organisation of its own.
    for (int i = 0; i < 64; ++i) orgs.push_back("org-" + std::to_string(i));
    runtime->ensure_org_buckets(orgs, false);
    auto& global = runtime->global_bucket();
    global.capacity = kHuge;
    global.refill_per_second = 0;
    global.tokens = static_cast<std::int64_t>(fill * static_cast<double>(kHuge));
    // Set before the thread starts, or the drainer could read false and leave at once.
    draining = true;
    // Empties the queue in batches of up to 4096 and hands each batch to release() before clearing
    // it, so the benchmark measures decisions and not a full queue.
    drainer = std::thread([this] {
      std::deque<ExecutionRecord> taken;
      while (draining.load(std::memory_order_relaxed)) {
        runtime->queue().take(taken, 4096);
        runtime->release(taken);
        taken.clear();
        std::this_thread::yield();
      }
    });
  }
  void stop() {
    // Relaxed reads suffice for this flag, as it guards no other data. The join must come before
    // the reset, because the drainer uses the runtime until its last pass.
    draining = false;
    drainer.join();
    runtime.reset();
  }
};

Shared shared_state;
const std::optional<config::CaptureSetting> kAll{config::CaptureSetting(config::CaptureMode::All)};

void decision(benchmark::State& state, double fill) {
  if (state.thread_index() == 0) shared_state.start(fill);
  const std::string org = "org-" + std::to_string(state.thread_index() % 64);
  std::uint64_t kept = 0;
  for (auto _ : state) {
    // Built anew each time because the call below moves it away, so its construction is part of
    // the measured time.
    CaptureCandidate c;
    c.run_uuid = "6f1c2d4e-8a9b-4c3d-9e8f-0a1b2c3d4e5f";
    c.org_uuid = org;
    c.config_uuid = "cfg-1";
    c.environment = "production";
    c.interface = "orders";
    c.region = "eu";
    c.duration_ms = 12;
    c.payload_bytes = 11;
    c.input_bytes = 20;
    c.input = shared_state.input;
    c.output = shared_state.output;
    c.http_code = 200;
    const auto outcome =
        record_execution_capture(*shared_state.runtime, 7u, kAll, 1 << 20, std::move(c), unix_ms_now());
    // A record kept without its payload counts as kept too.
    kept += outcome == CaptureOutcome::Recorded || outcome == CaptureOutcome::MetadataOnly;
  }
  // Averaged over the threads: 16 threads keeping 1,000 each report 1,000, not 16,000.
  state.counters["kept"] = benchmark::Counter(static_cast<double>(kept), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) shared_state.stop();
}

// The argument is the share of the global bucket's capacity present at the start: 0.9, 0.3 and
// 0.05 for the three levels.
void BM_DecisionFull(benchmark::State& state) { decision(state, 0.9); }
void BM_DecisionHalf(benchmark::State& state) { decision(state, 0.3); }
void BM_DecisionLow(benchmark::State& state) { decision(state, 0.05); }
BENCHMARK(BM_DecisionFull)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_DecisionHalf)->Threads(16)->UseRealTime();
BENCHMARK(BM_DecisionLow)->Threads(16)->UseRealTime();

// Records delivered per second by one writer to a loopback log store (8 tenants, ~350-byte lines).
void BM_WriterDelivery(benchmark::State& state) {
  corvane::testing::FakeServer store([](const corvane::testing::SeenRequest&,
                                        corvane::testing::Connection& c) { c.reply(204, ""); });
  auto rt = core::Runtime::create({});
  if (!rt) {
    state.SkipWithError("no runtime");
    return;
  }
  constexpr std::uint64_t kRecords = 200'000;
  for (auto _ : state) {
    // New for each iteration, so the delivered counter starts from zero and the previous writer's
    // runtime is finished with.
    CaptureRuntime runtime(std::uint64_t{1} << 40, unix_ms_now(), 1 << 20);
    CaptureWriterConfig config;
    config.url = store.url("/");
    // The writer runs on the runtime's threads while this thread produces the records.
    spawn_capture_writer((*rt)->io_context().get_executor(), config, runtime);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      ExecutionRecord r;
      r.run_uuid = "6f1c2d4e-8a9b-4c3d-9e8f-0a1b2c3d4e5f";
      r.org_uuid = "org-" + std::to_string(i % 8);
      r.config_uuid = "cfg-1";
      r.environment = "production";
      r.interface = "orders";
      r.region = "eu";
      r.transport = "http";
      r.input = shared_state.input;
      r.output = shared_state.output;
      // Follows the organisation index: i = 0 gives tenant 1, i = 7 gives 8 and i = 8 gives 1
      // again.
      r.tenant = static_cast<std::uint32_t>(1 + i % 8);
      // A stated size, not a measured one. The offer below is repeated until the queue accepts it,
      // so a full queue slows this producer instead of losing records.
      r.approx_bytes = 350;
      while (!offer_execution_record(runtime, r)) std::this_thread::yield();
    }
    // Waits up to 120 seconds for the writer, so the time covers delivery and not just queueing.
    runtime.close_and_drain(std::chrono::seconds(120));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // Uses the count really delivered: 200,000 in 2 seconds reads 100,000. Each iteration
    // overwrites the counter, so the report shows the last one.
    state.counters["records_per_s"] = static_cast<double>(runtime.counters().delivered.load()) / seconds;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
// Manual time leaves the making and destroying of the runtime out of the figure.
BENCHMARK(BM_WriterDelivery)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
