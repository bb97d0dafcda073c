// The trace-window check every interface run makes when it starts: one look-up in a registry of
// 10,000 open windows, for a configuration with a window and for one without. Counts the heap
// allocations of the calls (the target is none) beside the time per call.

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/trace_registry.hpp"

namespace {
// Per thread, so the benchmark's own threads do not count against the calls measured.
thread_local std::uint64_t allocations = 0;
}

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr const char* kOrg = "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e";

std::vector<std::string> register_windows() {
  static std::vector<std::string> keys = [] {
    ::setenv("CORVANE__TRACE_PERIOD_SECS", "3600", 1);
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      out.push_back("6f1d2c3b-0000-4000-8000-" + std::to_string(100000000000 + i));
      (void)corvane::trace::register_trace_window(kOrg, out.back());
    }
    return out;
  }();
  return keys;
}

void run_check(benchmark::State& state, bool open) {
  const auto keys = register_windows();
  const std::string missing = "6f1d2c3b-0000-4000-8000-999999999999";
  const corvane::Uuid organization = *corvane::parse_uuid(kOrg);
  std::size_t i = 0;
  const auto before = allocations;
  for (auto _ : state) {
    const std::string& key = open ? keys[i++ % keys.size()] : missing;
    benchmark::DoNotOptimize(corvane::trace::trace_window_open(key, organization));
  }
  state.counters["allocations_per_call"] = benchmark::Counter(
      static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}

void BM_TraceWindowOpen(benchmark::State& state) { run_check(state, true); }
void BM_TraceWindowClosed(benchmark::State& state) { run_check(state, false); }

BENCHMARK(BM_TraceWindowOpen);
BENCHMARK(BM_TraceWindowOpen)->Threads(8);
BENCHMARK(BM_TraceWindowClosed);

}  // namespace

BENCHMARK_MAIN();
