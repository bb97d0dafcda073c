// The message cache: reads and writes from 1 and 8 threads, a get-or-fetch hit, and the resident
// size after writing ten times the byte limit (the pressure refusal keeps it bounded).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cache/get_or_fetch.hpp"
#include "cache/global_cache.hpp"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

cache::GlobalCache& shared_cache() {
  static auto* c = new cache::GlobalCache(cache::CacheConfig{});
  return *c;
}

std::string key_of(int thread) { return "bench/key-" + std::to_string(thread); }

Uuid org_of(int thread) {
  Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[15] = static_cast<std::uint8_t>(thread + 1);
  return u;
}

// Each thread reads its own key of its own organisation.
void BM_Get(benchmark::State& state) {
  auto& c = shared_cache();
  const auto key = key_of(state.thread_index());
  const auto org = org_of(state.thread_index());
  (void)c.add_message(org, key, std::string(200, 'x'), 600s, 1);
  for (auto _ : state) {
    auto got = c.get_messages(org, key, 1);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Threads(1)->Threads(8)->UseRealTime();

void BM_Add(benchmark::State& state) {
  auto& c = shared_cache();
  const auto key = key_of(100 + state.thread_index());
  const std::string payload(200, 'x');
  for (auto _ : state) {
    // The system organisation: no write-rate limit to hit.
    auto added = c.add_message(Uuid{}, key, payload, 600s, 1);
    benchmark::DoNotOptimize(added);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Add)->Threads(1)->Threads(8)->UseRealTime();

// 1000 hits of get-or-fetch per iteration, on the thread's own event loop.
void BM_GetOrFetchHit(benchmark::State& state) {
  auto& c = shared_cache();
  const std::string key = "hit-" + std::to_string(state.thread_index());
  const auto org = org_of(state.thread_index());
  boost::asio::io_context io;
  auto fetch = []() -> boost::asio::awaitable<std::expected<bool, std::string>> { co_return true; };
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 1000; ++i) {
            auto op = cache::get_or_fetch_in<bool>(c, org, key, 600s, fetch);
            auto value = co_await std::move(op);
            benchmark::DoNotOptimize(value);
          }
        },
        boost::asio::detached);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_GetOrFetchHit)->Threads(1)->Threads(8)->UseRealTime();

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Writes ten times the 64 MiB limit in 64 KiB messages, spread over 100 organisations of 100 keys
// each; reports the growth of the resident size against the limit.
void BM_MemoryBound(benchmark::State& state) {
  for (auto _ : state) {
    const long before = resident_kib();
    cache::CacheConfig config;
    config.max_total_size_bytes = 64ULL << 20;
    config.max_message_size_bytes = 64ULL << 10;
    auto* c = new cache::GlobalCache(config);
    const std::string payload(64 << 10, 'm');
    std::uint64_t refused = 0;
    for (int i = 0; i < 10 * 1024; ++i) {
      Uuid org = org_of(i % 100);
      const auto key = "mem/" + std::to_string(i % 100) + "/" + std::to_string((i / 100) % 100);
      if (!c->add_message(org, key, payload, 600s, 1)) ++refused;
    }
    const long grown = resident_kib() - before;
    state.counters["resident_growth_mib"] = static_cast<double>(grown) / 1024.0;
    state.counters["limit_mib"] = 64;
    state.counters["held_mib"] = static_cast<double>(c->total_size_bytes()) / (1 << 20);
    state.counters["refused_writes"] = static_cast<double>(refused);
    delete c;
  }
}
BENCHMARK(BM_MemoryBound)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
