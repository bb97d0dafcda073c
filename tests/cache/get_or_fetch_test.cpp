/*
 * Runs get_or_fetch_cached against the one cache of the process and checks when a value comes from
 * the cache and when from the fetch. Each fetch counts its runs and can be given an answer that
 * differs from the cached one, so the count and the result together show which path was taken.
 * Captured log lines confirm the hits, writes, failed writes and bypasses. The cache and the log
 * capture outlive a single test, so the uninitialised case has to come first and the later tests
 * clear the log before counting events.
 */
#include "cache/get_or_fetch.hpp"

#include <atomic>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "support/test_runtime.hpp"

namespace corvane::cache {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<bool, std::string>;

// The last byte carries `n`, so different numbers give different organizations. Byte 6 is set as
// well, which keeps every result distinct from the nil `Uuid{}` that holds the ballast below.
Uuid org(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  u.bytes[6] = 0x40;
  return u;
}

// A fetch that counts its runs and answers `answer`.
struct Counting {
  // Shared, so the copy captured by a fetch and the one the test reads are the same counter, even
  // after the fetch has been moved away.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  template <class T>
  auto gives(std::expected<T, std::string> answer) {
    // Captures live in the closure and not in the coroutine frame, so the callable must outlive
    // the awaitable it returns.
    return [runs = runs, answer]() -> boost::asio::awaitable<std::expected<T, std::string>> {
      ++*runs;
      co_return answer;
    };
  }
};

// Blocks until the coroutine is done and returns its plain result. `T` appears in no parameter, so
// callers have to name it.
template <class T, class Fetch>
std::expected<T, std::string> call(Uuid o, std::string key, Clock::duration ttl, Fetch fetch) {
  return testing::run_on_test_runtime(
      get_or_fetch_cached<T>(o, std::move(key), ttl, std::move(fetch)));
}

GlobalCache& process_cache() {
  CacheConfig c;
  // Small enough that a single 17000-byte entry crosses the threshold.
  c.max_total_size_bytes = 20000;  // pressure above 16000 bytes
  init_global_cache(c);
  return **global_cache();
}

// Runs first in this binary: nothing else creates the process's cache before it.
TEST(GetOrFetch, BeforeInitialisationNothingRuns) {
  // The cache stays for the life of the process, so a repeated or reordered run can find it
  // already there.
  if (global_cache()) GTEST_SKIP() << "the process cache exists already";
  Counting f;
  auto r = call<bool>(org(1), "k", 5s, f.gives<bool>(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Global cache not initialized - call init_global_cache() first");
  EXPECT_EQ(*f.runs, 0);
  EXPECT_EQ(cache_get_messages(org(1), "k", 1).error(), CacheError::CacheNotInitialized);
}

TEST(GetOrFetch, MissStoresThenHits) {
  auto& cache = process_cache();
  auto& logs = testing::LogLines::get();
  logs.clear();
  Counting f;
  const auto o = org(1);
  EXPECT_EQ(call<bool>(o, "mcp_jti_active:1", 10s, f.gives<bool>(true)), Result(true));
  EXPECT_EQ(*f.runs, 1);
  // The stored key is the organization's UUID, a colon and the caller's key, while the log field
  // carries the caller's key alone.
  auto stored = cache.get_messages(o, to_string(o) + ":mcp_jti_active:1", std::nullopt);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1U);
  EXPECT_EQ(*stored->front(), "true");
  ASSERT_EQ(logs.events("Cache write successful").size(), 1U);
  EXPECT_EQ(logs.events("Cache write successful")[0].at("fields").at("cache_key"),
            "mcp_jti_active:1");
  // This fetch would answer false, so true can only be the stored value.
  EXPECT_EQ(call<bool>(o, "mcp_jti_active:1", 10s, f.gives<bool>(false)), Result(true));
  EXPECT_EQ(*f.runs, 1);
  EXPECT_EQ(logs.events("Cache hit").size(), 1U);

  // Records with several parts travel as JSON arrays and read back equal.
  using Pair = std::pair<std::string, int>;
  Counting g;
  EXPECT_EQ(call<Pair>(o, "pair", 10s, g.gives<Pair>(Pair{"cfg", 7})),
            (std::expected<Pair, std::string>(Pair{"cfg", 7})));
  EXPECT_EQ(*cache.get_messages(o, to_string(o) + ":pair", 1)->front(), R"(["cfg",7])");
  EXPECT_EQ(call<Pair>(o, "pair", 10s, g.gives<Pair>(Pair{"x", 0}))->first, "cfg");
  EXPECT_EQ(*g.runs, 1);

  // A copy that no longer reads as the value type is fetched again and overwritten.
  ASSERT_TRUE(cache.add_message(o, to_string(o) + ":stale", "{not json", 10s, 1));
  Counting h;
  EXPECT_EQ(call<bool>(o, "stale", 10s, h.gives<bool>(false)), Result(false));
  EXPECT_EQ(*h.runs, 1);
  EXPECT_EQ(*cache.get_messages(o, to_string(o) + ":stale", 1)->front(), "false");
}

TEST(GetOrFetch, FetchErrorsPassAndWriteFailuresAreLogged) {
  auto& cache = process_cache();
  auto& logs = testing::LogLines::get();
  logs.clear();
  const auto o = org(2);
  Counting f;
  EXPECT_EQ(call<bool>(o, "err", 10s, f.gives<bool>(std::unexpected("db down"))),
            Result(std::unexpected("db down")));
  // An error is handed back but not stored, so it cannot hide a later success.
  EXPECT_FALSE(cache.get_messages(o, to_string(o) + ":err", 1));

  // The cache key outgrows 256 characters: the value still comes back.
  EXPECT_EQ(call<bool>(o, std::string(220, 'k'), 10s, f.gives<bool>(true)), Result(true));
  // 36 characters of UUID, a colon and 220 of key make 257, one over the limit.
  auto failed = logs.events("Cache write failed");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].at("fields").at("error"), "Cache key too long (max 256 characters)");
  EXPECT_EQ(call<bool>(o, "ttl", 601s, f.gives<bool>(true)), Result(true));
  failed = logs.events("Cache write failed");
  // The log has not been cleared since the first failure, so the TTL failure is the second entry.
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed[1].at("fields").at("error"), "TTL exceeds maximum allowed");

  // The limit is set for org(3) alone. Reaching it has an event of its own, and the caller still
  // gets the fetched value.
  OrgCacheConfig tiny;
  tiny.max_size_bytes = 100;
  cache.set_org_config(org(3), tiny);
  EXPECT_EQ(call<bool>(org(3), "full", 10s, f.gives<bool>(true)), Result(true));
  EXPECT_EQ(logs.events("Org cache limit reached").size(), 1U);
}

TEST(GetOrFetch, PressureNeitherReadsNorWrites) {
  auto& cache = process_cache();
  auto& logs = testing::LogLines::get();
  const auto o = org(4);
  Counting f;
  ASSERT_EQ(call<bool>(o, "p", 60s, f.gives<bool>(true)), Result(true));
  // 17000 accounted bytes that expire at once put the cache under pressure until read.
  ASSERT_TRUE(cache.add_message(Uuid{}, "ballast", std::string(17000, 'b'), 0s, 1));
  // 17000 is above the 16000 threshold. The entry has already expired but counts until a read
  // drops it.
  ASSERT_TRUE(cache.under_pressure());
  logs.clear();
  // A bypass must count neither as a hit nor as a miss, so both totals are compared with these
  // afterwards.
  const auto hits = cache.total_hits();
  const auto misses = cache.total_misses();
  EXPECT_EQ(call<bool>(o, "p", 60s, f.gives<bool>(false)), Result(false));
  EXPECT_EQ(call<bool>(o, "p", 60s, f.gives<bool>(std::unexpected("gone"))),
            Result(std::unexpected("gone")));
  // One run filled the cache and two went past it under pressure.
  EXPECT_EQ(*f.runs, 3);
  EXPECT_EQ(logs.events("Cache under pressure, bypassing cache").size(), 2U);
  EXPECT_EQ(cache.total_hits(), hits);
  EXPECT_EQ(cache.total_misses(), misses);
  (void)cache.get_messages(Uuid{}, "ballast", 1);  // expired: the pressure ends
  ASSERT_FALSE(cache.under_pressure());
  // True is the value stored before the pressure: neither the false nor the error fetched
  // meanwhile replaced it, and its 60 seconds have not run out.
  EXPECT_EQ(call<bool>(o, "p", 60s, f.gives<bool>(false)), Result(true));
  EXPECT_EQ(*f.runs, 3);
}

}  // namespace
}  // namespace corvane::cache
