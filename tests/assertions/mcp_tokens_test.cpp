// The MCP token lookup against a real `cx_mcp_tokens` table, and how long an answer is kept.

#include <atomic>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "assertions/mcp_tokens.hpp"
#include "cache/global_cache.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "postgres/pg_pool.hpp"
#include "support/pg_service.hpp"

namespace corvane::assertions {
namespace {

std::atomic<std::int64_t> offset_s{0};
cache::Clock::time_point test_now() {
  return cache::Clock::time_point(std::chrono::hours(1)) + std::chrono::seconds(offset_s.load());
}
void advance(std::chrono::seconds s) { offset_s += s.count(); }

TEST(PgMcpTokens, ActiveRevokedExpiredAndRemembered) {
  REQUIRE_PG_URL(url);
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
  auto run = [&](auto task) { return core::block_on(*runtime, std::move(task)); };
  auto pool = run(postgres::pg_pool_from_url(url));
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(run(postgres::pg_simple_query(
      *pool,
      "CREATE TABLE IF NOT EXISTS cx_mcp_tokens (jti uuid PRIMARY KEY, revoked_at timestamptz, "
      "expires_at timestamptz NOT NULL);"
      "DELETE FROM cx_mcp_tokens WHERE jti IN ('11111111-1111-1111-1111-111111111111',"
      "'22222222-2222-2222-2222-222222222222','33333333-3333-3333-3333-333333333333');"
      "INSERT INTO cx_mcp_tokens VALUES "
      "('11111111-1111-1111-1111-111111111111', NULL, now() + interval '1 hour'),"
      "('22222222-2222-2222-2222-222222222222', now(), now() + interval '1 hour'),"
      "('33333333-3333-3333-3333-333333333333', NULL, now() - interval '1 hour');")));

  cache::GlobalCache answers(cache::CacheConfig{}, &test_now);
  auto store = make_pg_mcp_token_store(*pool, &answers);
  // The tool asking is organization A's; B is the organization a token's `jti` spells.
  const Owner asking = Owner::organization(*parse_uuid("aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa"));
  auto active = [&](std::string jti) {
    return run(store->token_active(asking, std::move(jti)));
  };

  EXPECT_EQ(active("11111111-1111-1111-1111-111111111111"), true);
  EXPECT_EQ(active("22222222-2222-2222-2222-222222222222"), false);
  EXPECT_EQ(active("33333333-3333-3333-3333-333333333333"), false);
  EXPECT_EQ(active("44444444-4444-4444-4444-444444444444"), false);

  // A revocation reaches the check once the remembered answer is more than 30 seconds old.
  ASSERT_TRUE(run(postgres::pg_simple_query(*pool,
                                            "UPDATE cx_mcp_tokens SET revoked_at = now() "
                                            "WHERE jti = '11111111-1111-1111-1111-111111111111'")));
  advance(std::chrono::seconds(30));
  EXPECT_EQ(active("11111111-1111-1111-1111-111111111111"), true);
  // The answer is kept in the asking organization's share, under the token's canonical `jti`:
  // another spelling of the token finds it, and nothing is filed under the UUID the token spells.
  EXPECT_EQ(active("11111111111111111111111111111111"), true);
  EXPECT_TRUE(answers.get_messages(asking.organization_uuid(),
                                   "aaaaaaaa-1111-4111-8111-aaaaaaaaaaaa:mcp_jti_active:"
                                   "11111111-1111-1111-1111-111111111111",
                                   1)
                  .has_value());
  const Uuid token = *parse_uuid("11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(answers.org_stats(token), nullptr);
  EXPECT_EQ(answers.org_stats(asking.organization_uuid())->total_keys.load(), 4u);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(active("11111111-1111-1111-1111-111111111111"), false);

  ASSERT_TRUE(run(postgres::pg_simple_query(
      *pool,
      "DELETE FROM cx_mcp_tokens WHERE jti IN ('11111111-1111-1111-1111-111111111111',"
      "'22222222-2222-2222-2222-222222222222','33333333-3333-3333-3333-333333333333')")));
}

}  // namespace
}  // namespace corvane::assertions
