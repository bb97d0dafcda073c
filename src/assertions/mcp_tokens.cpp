#include "assertions/mcp_tokens.hpp"

#include <boost/json/value.hpp>

#include "cache/get_or_fetch.hpp"
#include "core/uuid.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"

namespace corvane::assertions {

namespace {

constexpr auto kRemembered = std::chrono::seconds(30);

// The pool a check asks, read at the check: the managed start-up fills the control-plane slot
// after the run services exist.
using PoolSource = std::function<std::optional<postgres::PgPool>()>;

class PgMcpTokenStore final : public McpTokenStore {
 public:
  PgMcpTokenStore(PoolSource pool, cache::GlobalCache* cache)
      : pool_(std::move(pool)), cache_(cache) {}

  boost::asio::awaitable<std::expected<bool, std::string>> token_active(std::string jti) override {
    auto pool = pool_();
    if (!pool) co_return std::unexpected(std::string("db pool unavailable"));
    auto fetch = [pool = std::move(*pool),
                  jti]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
      std::vector<boost::json::value> params;
      params.emplace_back(boost::json::string(jti));
      auto query = postgres::pg_query_json(
          pool,
          "SELECT 1 AS ok FROM cx_mcp_tokens WHERE jti = $1::uuid AND revoked_at IS NULL AND "
          "expires_at > now()",
          std::move(params));
      auto rows = co_await std::move(query);
      if (!rows) co_return std::unexpected(rows.error());
      co_return !rows->empty();
    };
    cache::GlobalCache* store = cache_;
    if (!store) store = cache::global_cache().value_or(nullptr);
    // The answer is kept under the token's own identifier in the organisation slot; a `jti` that
    // is no UUID never reaches here (the check refuses it first), and is asked directly.
    auto owner = parse_uuid(jti);
    if (!store || !owner) {
      // Commands that run without the process cache ask the database every time.
      auto direct = fetch();
      co_return co_await std::move(direct);
    }
    std::string key = "mcp_jti_active:" + jti;
    auto op = cache::get_or_fetch_in<bool>(*store, *owner, std::move(key), kRemembered,
                                           std::move(fetch));
    co_return co_await std::move(op);
  }

 private:
  PoolSource pool_;
  cache::GlobalCache* cache_;
};

}  // namespace

std::shared_ptr<McpTokenStore> make_pg_mcp_token_store(const postgres::PgPool& pool,
                                                       cache::GlobalCache* cache) {
  return std::make_shared<PgMcpTokenStore>(
      [pool]() -> std::optional<postgres::PgPool> { return pool; }, cache);
}

std::shared_ptr<McpTokenStore> make_control_plane_mcp_token_store() {
  return std::make_shared<PgMcpTokenStore>(
      []() -> std::optional<postgres::PgPool> {
        if (const auto* pool = postgres::control_plane_pool()) return *pool;
        return std::nullopt;
      },
      nullptr);
}

}  // namespace corvane::assertions
