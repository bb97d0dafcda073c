// The process's message cache behind the MQTT system's get-or-fetch: a value is fetched once per
// organization, key and time-to-live, errors are handed back and not kept.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/global_cache.hpp"
#include "mqtt/cache_seam.hpp"
#include "support/test_runtime.hpp"

namespace corvane::mqtt {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::string, std::string>;

constexpr std::string_view kOrgA = "0f4f6b0e-6a52-4b3c-9a55-1d6a7b2e0a01";
constexpr std::string_view kOrgB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Result ask(std::string_view org, std::string key, std::chrono::seconds ttl, Result answer,
           std::atomic<int>& fetches) {
  CacheFetch fetch = [&fetches, answer]() -> boost::asio::awaitable<Result> {
    ++fetches;
    co_return answer;
  };
  auto op = process_cache_fetch()(std::string(org), std::move(key), ttl, std::move(fetch));
  return corvane::testing::run_on_test_runtime(std::move(op));
}

TEST(ProcessCacheFetch, FetchesOncePerOrganizationKeyAndTimeToLive) {
  // The callers recognise the empty seam by the cache's own text.
  EXPECT_EQ(cache::cache_error_text(cache::CacheError::CacheNotInitialized), kCacheNotInitialized);
  cache::init_global_cache();
  std::atomic<int> fetches = 0;

  EXPECT_EQ(ask(kOrgA, "mqtt_auth:k1", 45s, "true", fetches), Result("true"));
  EXPECT_EQ(ask(kOrgA, "mqtt_auth:k1", 45s, "false", fetches), Result("true"));
  EXPECT_EQ(fetches, 1);
  // Another organization's key of the same text is its own entry.
  EXPECT_EQ(ask(kOrgB, "mqtt_auth:k1", 45s, "false", fetches), Result("false"));
  EXPECT_EQ(fetches, 2);

  // A failed fetch is handed back and not kept.
  EXPECT_EQ(ask(kOrgA, "mqtt_auth:k2", 45s, std::unexpected("db down"), fetches),
            Result(std::unexpected("db down")));
  EXPECT_EQ(ask(kOrgA, "mqtt_auth:k2", 45s, "false", fetches), Result("false"));
  EXPECT_EQ(fetches, 4);

  // An organization that is not a UUID never reaches the fetch.
  EXPECT_FALSE(ask("acme", "mqtt_auth:k1", 45s, "true", fetches).has_value());
  EXPECT_EQ(fetches, 4);

  // Past its time-to-live the value is fetched again.
  EXPECT_EQ(ask(kOrgA, "short", 1s, "first", fetches), Result("first"));
  EXPECT_EQ(ask(kOrgA, "short", 1s, "second", fetches), Result("first"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ask(kOrgA, "short", 1s, "third", fetches), Result("third"));
  EXPECT_EQ(fetches, 6);
}

}  // namespace
}  // namespace corvane::mqtt
