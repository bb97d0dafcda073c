// The bounded, timed cache behind ManagedConfigCache and McpRegistryCache.

#include <thread>

#include <gtest/gtest.h>

#include "managed_api/shared_cache.hpp"

namespace corvane::managed_api {
namespace {

TEST(SharedCache, BoundTimeToLiveAndInvalidation) {
  // Room for two entries and no time limit, so that here entries leave only by eviction or
  // invalidation.
  SharedCache<int> cache(2, std::nullopt);
  cache.insert("a", std::make_shared<const int>(1));
  cache.insert("b", std::make_shared<const int>(2));
  ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the entry used longest ago
  // The third key exceeds the bound. "a" was inserted first, but the lookup above renewed it, so
  // "b" is the one dropped.
  cache.insert("c", std::make_shared<const int>(3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(*cache.find("a"), 1);
  cache.insert("a", std::make_shared<const int>(4));  // replaced, not added
  EXPECT_EQ(*cache.find("a"), 4);
  EXPECT_EQ(cache.size(), 2u);
  cache.invalidate("a");
  // Invalidating an unknown key must do nothing.
  cache.invalidate("nosuch");
  EXPECT_EQ(cache.find("a"), nullptr);

  SharedCache<int> expiring(10, std::chrono::milliseconds(20));
  expiring.insert("k", std::make_shared<const int>(1));
  EXPECT_NE(expiring.find("k"), nullptr);
  // Sleeps 30 ms against a lifetime of 20 ms, so the entry has surely expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(expiring.find("k"), nullptr);
  // A zero lifetime means that an entry is expired at once, not that it lives forever;
  // std::nullopt is the value for no limit.
  SharedCache<int> zero(10, std::chrono::seconds(0));
  zero.insert("k", std::make_shared<const int>(1));
  EXPECT_EQ(zero.find("k"), nullptr);
}

}  // namespace
}  // namespace corvane::managed_api
