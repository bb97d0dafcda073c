#include "cache/global_cache.hpp"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"

namespace corvane::cache {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> offset_ns{0};
Clock::time_point fake_now() {
  return Clock::time_point(std::chrono::hours(1)) + std::chrono::nanoseconds(offset_ns.load());
}
void advance(Clock::duration d) {
  offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

Uuid org(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  u.bytes[6] = 0x40;
  return u;
}

CacheConfig small_config() {
  CacheConfig c;
  c.max_message_size_bytes = 100;
  c.max_total_size_bytes = 1'000'000;  // 10000 keys
  return c;
}

std::string text_of(const MessageBytes& m) { return *m; }

TEST(CacheKeys, KeyRulesAndLengths) {
  struct Case {
    std::string key;
    std::optional<CacheError> error;
  } cases[] = {
      {"aZ09:/_-", std::nullopt},
      {std::string(256, 'k'), std::nullopt},
      {std::string(257, 'k'), CacheError::KeyTooLong},
      {"", CacheError::InvalidKeyFormat},
      {"a.b", CacheError::InvalidKeyFormat},
      {"a b", CacheError::InvalidKeyFormat},
      {"caf\xc3\xa9", CacheError::InvalidKeyFormat},
  };
  GlobalCache cache(small_config(), &fake_now);
  for (const auto& c : cases) {
    auto valid = validate_cache_key(c.key);
    EXPECT_EQ(valid.has_value(), !c.error) << c.key;
    if (c.error) {
      EXPECT_EQ(valid.error(), *c.error);
      // Both operations refuse it before anything else, without counting a call.
      EXPECT_EQ(cache.add_message(org(1), c.key, "x", 10s, 1).error(), *c.error);
      EXPECT_EQ(cache.get_messages(org(1), c.key, std::nullopt).error(), *c.error);
    }
  }
  EXPECT_EQ(cache.operation_count(), 0U);
  EXPECT_EQ(cache_error_text(CacheError::KeyTooLong), "Cache key too long (max 256 characters)");
  EXPECT_EQ(cache_error_text(CacheError::CacheNotInitialized),
            "Global cache not initialized - call init_global_cache() first");
  EXPECT_EQ(cache_error_name(CacheError::OperationTimeout), "OperationTimeout");
}

TEST(CacheSettings, EstimatedKeysAndPressureLine) {
  CacheConfig c;
  EXPECT_EQ(c.estimated_keys(), 10000U);
  EXPECT_EQ(c.pressure_line(), 83886080U);
  c.max_message_size_bytes = 0;  // no division by zero: the floor holds
  EXPECT_EQ(c.estimated_keys(), 10000U);
  c.max_message_size_bytes = 1000;
  EXPECT_EQ(c.estimated_keys(), 104857U);
}

TEST(CacheWrites, SizeTtlAndRefusals) {
  GlobalCache cache(small_config(), &fake_now);
  EXPECT_TRUE(cache.add_message(org(1), "size", std::string(100, 'a'), 10s, 1));
  EXPECT_EQ(cache.add_message(org(1), "size", std::string(101, 'a'), 10s, 1).error(),
            CacheError::MessageTooLarge);
  EXPECT_TRUE(cache.add_message(org(1), "ttl", "x", 600s, 1));
  EXPECT_EQ(cache.add_message(org(1), "ttl", "x", 601s, 1).error(), CacheError::TtlTooLarge);
  OrgCacheConfig generous;
  generous.max_ttl = 7200s;
  cache.set_org_config(org(2), generous);
  EXPECT_TRUE(cache.add_message(org(2), "ttl2", "x", 3600s, 1));
  EXPECT_EQ(cache.add_message(org(2), "ttl2", "x", 3601s, 1).error(), CacheError::TtlTooLarge);

  OrgCacheConfig tiny;
  tiny.max_size_bytes = 192 + 10;
  cache.set_org_config(org(3), tiny);
  EXPECT_TRUE(cache.add_message(org(3), "a", std::string(10, 'x'), 10s, 1));
  EXPECT_EQ(cache.add_message(org(3), "b", "y", 10s, 1).error(), CacheError::OrgCacheFull);

  cache.set_key_enabled("off", false);
  EXPECT_TRUE(cache.add_message(org(1), "off", "x", 10s, 1));
  EXPECT_EQ(cache.get_messages(org(1), "off", std::nullopt).error(), CacheError::KeyNotFound);
}

TEST(CacheWrites, ReplaceTrimAndAccounting) {
  GlobalCache cache(small_config(), &fake_now);
  const auto o = org(1);
  ASSERT_TRUE(cache.add_message(o, "k", "one", 10s, 1));
  ASSERT_TRUE(cache.add_message(o, "k", "second", 10s, 1));
  ASSERT_TRUE(cache.add_message(o, "k", "3", 10s, 0));  // 0 keeps one, like 1
  auto got = cache.get_messages(o, "k", std::nullopt);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1U);
  EXPECT_EQ(text_of(got->front()), "3");
  EXPECT_EQ(cache.total_size_bytes(), 1U + 192);
  auto stats = cache.org_stats(o);
  EXPECT_EQ(stats->total_size_bytes.load(), 1U + 192);
  EXPECT_EQ(stats->total_entries.load(), 1U);
  EXPECT_EQ(stats->total_keys.load(), 1U);
  EXPECT_EQ(cache.key_owner("k"), o);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache.add_message(o, "q", std::to_string(i), 10s, 50));
  auto two = cache.get_messages(o, "q", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ(text_of((*two)[0]), "0");
  EXPECT_EQ(text_of((*two)[1]), "1");
  EXPECT_EQ(cache.get_messages(o, "q", 0).error(), CacheError::KeyNotFound);
  for (int i = 5; i < 8; ++i) ASSERT_TRUE(cache.add_message(o, "q", std::to_string(i), 10s, 3));
  auto three = cache.get_messages(o, "q", std::nullopt);
  ASSERT_EQ(three->size(), 3U);
  EXPECT_EQ(text_of((*three)[0]), "5");
  const auto held = cache.held_totals();
  EXPECT_EQ(held.bytes, cache.total_size_bytes());
  EXPECT_EQ(held.messages, stats->total_entries.load());
}

TEST(CacheReads, ExpiryCountsAndTotals) {
  GlobalCache cache(small_config(), &fake_now);
  const auto o = org(1);
  ASSERT_TRUE(cache.add_message(o, "t", "abc", 2s, 1));
  advance(1s);
  EXPECT_TRUE(cache.get_messages(o, "t", std::nullopt));
  advance(1s);  // exactly the time-to-live: still live
  EXPECT_TRUE(cache.get_messages(o, "t", std::nullopt));
  advance(1s);
  EXPECT_EQ(cache.get_messages(o, "t", std::nullopt).error(), CacheError::KeyNotFound);
  auto stats = cache.org_stats(o);
  EXPECT_EQ(stats->expired_entries.load(), 1U);
  EXPECT_EQ(stats->misses.load(), 1U);
  EXPECT_EQ(stats->hits.load(), 2U);
  EXPECT_EQ(cache.total_size_bytes(), 0U);
  EXPECT_EQ(stats->total_entries.load(), 0U);
  EXPECT_EQ(cache.total_hits(), 2U);
  EXPECT_EQ(cache.total_misses(), 1U);
}

TEST(CacheWrites, PressureBypassesWritesButNotReads) {
  CacheConfig c;
  c.max_total_size_bytes = 1000;  // line at 800 bytes
  GlobalCache cache(c, &fake_now);
  ASSERT_TRUE(cache.add_message(Uuid{}, "big", std::string(500, 'x'), 60s, 1));
  EXPECT_FALSE(cache.under_pressure());
  ASSERT_TRUE(cache.add_message(Uuid{}, "more", std::string(200, 'y'), 60s, 1));
  EXPECT_TRUE(cache.under_pressure());
  EXPECT_EQ(cache.add_message(Uuid{}, "other", "z", 60s, 1).error(), CacheError::CacheFull);
  EXPECT_EQ(cache.total_bypasses(), 1U);
  EXPECT_EQ(cache.org_stats(Uuid{})->bypasses.load(), 1U);
  EXPECT_TRUE(cache.get_messages(Uuid{}, "big", std::nullopt));
}

TEST(CacheLimits, KeyCountAndSystemOrganisation) {
  GlobalCache cache(small_config(), &fake_now);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(cache.add_message(org(1), "k" + std::to_string(i), "x", 60s, 1)) << i;
  }
  EXPECT_EQ(cache.add_message(org(1), "k100", "x", 60s, 1).error(),
            CacheError::OrgKeyLimitExceeded);
  EXPECT_TRUE(cache.add_message(org(1), "k5", "again", 60s, 1));
  // A key another organisation created is no new key for this one, and not its to write: the
  // write is refused as if the key were not there (not by the key limit), and the owner's
  // messages stay as they were.
  ASSERT_TRUE(cache.add_message(org(2), "shared", "theirs", 60s, 5));
  EXPECT_EQ(cache.add_message(org(1), "shared", "mine", 60s, 5).error(), CacheError::KeyNotFound);
  auto kept = cache.get_messages(org(2), "shared", std::nullopt);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1U);
  EXPECT_EQ(*kept->front(), "theirs");
  EXPECT_EQ(cache.key_owner("shared"), org(2));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(cache.add_message(Uuid{}, "s" + std::to_string(i), "x", 60s, 1)) << i;
  }
}

TEST(CacheLimits, RateWindowAndCooldown) {
  testing::LogLines::get();
  GlobalCache cache(small_config(), &fake_now);
  const auto o = org(7);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.add_message(o, "r", "x", 60s, 1)) << i;
  EXPECT_EQ(cache.add_message(o, "r", "x", 60s, 1).error(), CacheError::RateLimitExceeded);
  testing::LogLines::get().clear();
  advance(20s);
  EXPECT_EQ(cache.add_message(o, "r", "x", 60s, 1).error(), CacheError::InCooldown);
  auto cooling = testing::LogLines::get().events("Organization in cooldown period");
  ASSERT_FALSE(cooling.empty());
  EXPECT_EQ(cooling.back().at("fields").at("cooldown_remaining_secs").to_number<std::uint64_t>(), 40U);
  advance(40s);
  EXPECT_TRUE(cache.add_message(o, "r", "x", 60s, 1));
  // The system organisation is never rate limited.
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(cache.add_message(Uuid{}, "sys", "x", 60s, 1));
  // An organisation idle for more than an hour starts over.
  const auto idle = org(8);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.add_message(idle, "i", "x", 60s, 1));
  advance(3601s);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cache.add_message(idle, "i", "x", 60s, 1)) << i;
}

TEST(CacheCounters, RequestCounterWindow) {
  GlobalCache cache(small_config(), &fake_now);
  const std::uint64_t expected[] = {2, 1, 0};
  for (auto remaining : expected) {
    auto d = cache.check_request_counter(Owner::node(), "net|a", 3, 10s);
    EXPECT_TRUE(d.allowed);
    EXPECT_EQ(d.remaining, remaining);
  }
  advance(4s);
  auto refused = cache.check_request_counter(Owner::node(), "net|a", 3, 10s);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.remaining, 0U);
  EXPECT_EQ(refused.retry_after, Clock::duration(6s));
  advance(6s);
  EXPECT_TRUE(cache.check_request_counter(Owner::node(), "net|a", 3, 10s).allowed);
}

// Counters are their owner's: one key under two owners counts twice, and an owner that holds its
// whole share of counters is refused a new one (for a whole window) while another owner still gets
// its own, until the owner's ended windows make room.
TEST(CacheCounters, EachOwnerCountsApartWithinItsShare) {
  GlobalCache cache(small_config(), &fake_now);
  const auto a = Owner::organization(org(1));
  const auto b = Owner::organization(org(2));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cache.check_request_counter(a, "net|k", 3, 10s).allowed);
  }
  EXPECT_FALSE(cache.check_request_counter(a, "net|k", 3, 10s).allowed);
  EXPECT_EQ(cache.check_request_counter(b, "net|k", 3, 10s).remaining, 2U) << "b's own count";

  for (std::uint64_t i = 1; i < kRequestCounterShare; ++i) {
    ASSERT_TRUE(cache.check_request_counter(a, "net|" + std::to_string(i), 3, 10s).allowed) << i;
  }
  EXPECT_EQ(cache.request_counters_held(a), kRequestCounterShare);
  auto refused = cache.check_request_counter(a, "net|new", 3, 10s);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after, Clock::duration(10s));
  EXPECT_FALSE(cache.check_request_counter(a, "net|k", 3, 10s).allowed) << "held counts stay";
  EXPECT_TRUE(cache.check_request_counter(b, "net|new", 3, 10s).allowed);
  advance(11s);
  EXPECT_TRUE(cache.check_request_counter(a, "net|new", 3, 10s).allowed)
      << "ended windows made room";
  EXPECT_EQ(cache.request_counters_held(a), 1U);
}

TEST(CacheHousekeeping, PhasesRunAtTheirCallNumbers) {
  testing::LogLines::get();
  GlobalCache cache(small_config(), &fake_now);
  const auto o = org(1);
  ASSERT_TRUE(cache.add_message(o, "gone", "abcd", 1s, 1));        // call 1
  ASSERT_TRUE(cache.add_message(Uuid{}, "stay", "x", 600s, 1));    // call 2
  advance(2s);
  testing::LogLines::get().clear();
  for (int i = 3; i < 100; ++i) (void)cache.get_messages(Uuid{}, "stay", 1);
  EXPECT_EQ(cache.indexed_keys(), 2U);
  EXPECT_TRUE(testing::LogLines::get().events("Cleanup completed").empty());
  (void)cache.get_messages(Uuid{}, "stay", 1);  // call 100: the expired key goes
  EXPECT_EQ(cache.indexed_keys(), 1U);
  auto cleaned = testing::LogLines::get().events("Cleanup completed");
  ASSERT_EQ(cleaned.size(), 1U);
  EXPECT_EQ(cleaned[0].at("fields").at("total_cleaned_size_bytes").to_number<std::uint64_t>(), 4U + 192);
  EXPECT_EQ(cleaned[0].at("fields").at("total_cleaned_entries").to_number<std::uint64_t>(), 1U);
  auto stats = cache.org_stats(o);
  EXPECT_EQ(stats->total_keys.load(), 0U);
  EXPECT_EQ(stats->total_size_bytes.load(), 0U);
  EXPECT_EQ(stats->expired_entries.load(), 1U);
  EXPECT_FALSE(cache.key_owner("gone"));

  // Phase B at 5000: the organisation without keys goes once idle for twice max_ttl (7200 s).
  cache.set_org_config(org(9), OrgCacheConfig{});  // never wrote: phase C drops it
  cache.set_key_enabled("never-written", false);  // no owner: phase D drops it
  (void)cache.check_request_counter(Owner::node(), "net|old", 5, 1s);
  advance(7200s);
  while (cache.operation_count() < 4999) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_TRUE(cache.org_stats(o));
  (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_FALSE(cache.org_stats(o));
  EXPECT_TRUE(cache.org_stats(Uuid{}));  // its reads keep it active
  EXPECT_EQ(cache.org_config_count(), 1U);
  while (cache.operation_count() < 10007) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_EQ(cache.org_config_count(), 0U);
  EXPECT_EQ(cache.request_counter_count(), 1U);
  while (cache.operation_count() < 15013) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_EQ(cache.request_counter_count(), 0U);
  EXPECT_EQ(cache.key_switch_count(), 1U);
  while (cache.operation_count() < 20011) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_EQ(cache.key_switch_count(), 0U);
}

// Each pass visits a bounded number of keys; the passes must still reach every key, or expired
// messages beyond the first few hundred keys would hold their bytes (and the pressure line) for ever.
TEST(CacheHousekeeping, ExpiryPassesReachEveryKey) {
  GlobalCache cache(small_config(), &fake_now);
  // Live keys interleaved with expiring ones: a pass that always started from the front would
  // keep finding the same live keys and never reach most of the expired ones.
  constexpr int kEach = 1200;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(cache.add_message(Uuid{}, "live" + std::to_string(i), "x", 600s, 1));
    ASSERT_TRUE(cache.add_message(Uuid{}, "gone" + std::to_string(i), "x", 1s, 1));
  }
  advance(2s);
  ASSERT_EQ(cache.indexed_keys(), std::size_t{2 * kEach});
  // 2,400 keys at 500 per pass: eight passes go round more than once.
  const auto start = cache.operation_count();
  while (cache.operation_count() < start + 800) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_EQ(cache.indexed_keys(), std::size_t{kEach});
  EXPECT_EQ(cache.total_size_bytes(), kEach * (1U + 192));
  EXPECT_EQ(cache.org_stats(Uuid{})->total_keys.load(), std::uint64_t{kEach});
}

TEST(CacheHousekeeping, IdleBoundaryAndCooldownKeepsRateState) {
  GlobalCache cache(small_config(), &fake_now);
  ASSERT_TRUE(cache.add_message(org(1), "a", "x", 1s, 1));
  ASSERT_TRUE(cache.add_message(org(2), "b", "x", 1s, 1));
  advance(2s);
  (void)cache.get_messages(org(1), "a", 1);  // expires: org 1 active now
  (void)cache.get_messages(org(2), "b", 1);
  // Phase A removes both empty queues at call 100.
  while (cache.operation_count() < 100) (void)cache.get_messages(Uuid{}, "x", 1);
  ASSERT_EQ(cache.org_stats(org(1))->total_keys.load(), 0U);
  OrgCacheConfig strict;
  strict.max_messages_per_window = 1;
  strict.cooldown = 100000s;
  cache.set_org_config(org(3), strict);
  ASSERT_TRUE(cache.add_message(org(3), "c", "x", 600s, 1));
  EXPECT_EQ(cache.add_message(org(3), "c", "x", 600s, 1).error(), CacheError::RateLimitExceeded);
  advance(7199s);
  while (cache.operation_count() < 5000) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_TRUE(cache.org_stats(org(1)));  // 7199 s: kept
  // Orgs 1 and 2, idle past an hour, lose their rate state; org 3 is in its cooldown.
  EXPECT_EQ(cache.rate_limit_state_count(), 1U);
  advance(1s);
  while (cache.operation_count() < 10000) (void)cache.get_messages(Uuid{}, "x", 1);
  EXPECT_FALSE(cache.org_stats(org(1)));  // 7200 s: gone
}

TEST(CacheCapacity, EvictionKeepsTheAccounting) {
  CacheConfig c;
  c.max_total_size_bytes = 100'000'000;
  c.max_message_size_bytes = 10'000;  // 10000 keys at most, far from the pressure line
  GlobalCache cache(c, &fake_now);
  for (int i = 0; i < 10500; ++i) {
    ASSERT_TRUE(cache.add_message(Uuid{}, "e" + std::to_string(i), "xy", 600s, 1));
  }
  const auto kept = cache.indexed_keys();
  EXPECT_LE(kept, 10000U);
  EXPECT_GT(kept, 9000U);
  auto stats = cache.org_stats(Uuid{});
  EXPECT_EQ(stats->evictions.load(), 10500U - kept);
  EXPECT_EQ(stats->total_keys.load(), kept);
  EXPECT_EQ(stats->total_entries.load(), kept);
  EXPECT_EQ(cache.total_size_bytes(), kept * (2 + 192));
  EXPECT_EQ(cache.held_totals().bytes, cache.total_size_bytes());
}

// Writers, readers, expiry and eviction from several threads at once; afterwards every counter
// must equal what the queues really hold.
TEST(CacheStorm, TotalsMatchTheLiveMessages) {
  CacheConfig c;
  c.max_total_size_bytes = 1'000'000'000;  // no pressure; the key bound (10000) decides
  c.max_message_size_bytes = 100'000;
  GlobalCache cache(c, &fake_now);
  OrgCacheConfig open;
  open.max_keys = 1'000'000;
  open.max_messages_per_window = 1'000'000'000;
  open.max_size_bytes = 1ULL << 40;
  for (std::uint8_t o = 1; o <= 4; ++o) cache.set_org_config(org(o), open);
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      advance(2ms);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 30000; ++i) {
        const auto n = rng() % 5;  // organisation 0 is the system one
        const Uuid who = n == 0 ? Uuid{} : org(static_cast<std::uint8_t>(n));
        // Each key belongs to one organisation; the system one spreads over enough keys to evict.
        const auto key = "o" + std::to_string(n) + "k" +
                         std::to_string(rng() % (n == 0 ? 12000 : 300));
        switch (rng() % 4) {
          case 0:
          case 1: {
            // The system organisation's keys live long enough to overflow the key bound.
            const auto ttl = n == 0 ? Clock::duration(600s) : std::chrono::milliseconds(rng() % 3000);
            (void)cache.add_message(who, key, std::string(rng() % 100, 'm'), ttl, 1 + rng() % 4);
            break;
          }
          case 2: (void)cache.get_messages(who, key, std::nullopt); break;
          default: (void)cache.get_messages(who, key, 1 + rng() % 3); break;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  ticker.join();
  const auto held = cache.held_totals();
  EXPECT_EQ(cache.total_size_bytes(), held.bytes);
  std::uint64_t keys = 0;
  for (const auto& [owner, bytes, messages] : held.by_owner) {
    auto stats = cache.org_stats(owner);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->total_size_bytes.load(), bytes) << to_string(owner);
    EXPECT_EQ(stats->total_entries.load(), messages) << to_string(owner);
    keys += stats->total_keys.load();
  }
  EXPECT_EQ(keys, cache.indexed_keys());
  EXPECT_GT(cache.org_stats(Uuid{})->evictions.load(), 0U);
  std::uint64_t expired = 0;
  for (std::uint8_t o = 1; o <= 4; ++o) expired += cache.org_stats(org(o))->expired_entries.load();
  EXPECT_GT(expired, 0U);
}

}  // namespace
}  // namespace corvane::cache
