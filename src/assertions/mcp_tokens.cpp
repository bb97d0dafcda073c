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

  boost::asio::awaitable<std::expected<bool, std::string>> token_active(
      const Owner& owner, std::string jti) override {
    auto pool = pool_();
    if (!pool) co_return std::unexpected(std::string("db pool unavailable"));
    // The lookup takes the asking owner's share of the pool's connections.
    auto fetch = [pool = pool->for_owner(owner),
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
    // The answer is kept in the asking organization's share under the token's canonical
    // identifier, so every spelling of one token is one key; a `jti` that is no UUID never
    // reaches here (the check refuses it first). Without an organization to keep it for (and in
    // commands that run without the process cache) the database is asked every time.
    auto token = parse_uuid(jti);
    if (!store || !token || !owner.is_organization()) {
      auto direct = fetch();
      co_return co_await std::move(direct);
    }
    std::string key = "mcp_jti_active:" + to_string(*token);
    auto op = cache::get_or_fetch_in<bool>(*store, owner.organization_uuid(), std::move(key),
                                           kRemembered, std::move(fetch));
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
