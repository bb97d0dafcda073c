#include "assertions/mcp_tokens.hpp"

#include <boost/json/value.hpp>

#include "cache/get_or_fetch.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::assertions {

namespace {

constexpr auto kRemembered = std::chrono::seconds(30);

class PgMcpTokenStore final : public McpTokenStore {
 public:
  PgMcpTokenStore(postgres::PgPool pool, cache::GlobalCache* cache)
      : pool_(std::move(pool)), cache_(cache) {}

  boost::asio::awaitable<std::expected<bool, std::string>> token_active(std::string jti) override {
    auto fetch = [pool = pool_, jti]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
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
    std::string key = "mcp_jti_active:" + jti;
    // Tokens are not an organisation's: their answers are kept under the system organisation.
    cache::GlobalCache* store = cache_;
    if (!store) store = cache::global_cache().value_or(nullptr);
    if (!store) {
      // Commands that run without the process cache ask the database every time.
      auto direct = fetch();
      co_return co_await std::move(direct);
    }
    auto op = cache::get_or_fetch_in<bool>(*store, Uuid{}, std::move(key), kRemembered,
                                           std::move(fetch));
    co_return co_await std::move(op);
  }

 private:
  postgres::PgPool pool_;
  cache::GlobalCache* cache_;
};

}  // namespace

std::shared_ptr<McpTokenStore> make_pg_mcp_token_store(const postgres::PgPool& pool,
                                                       cache::GlobalCache* cache) {
  return std::make_shared<PgMcpTokenStore>(pool, cache);
}

}  // namespace corvane::assertions
