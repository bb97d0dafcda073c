#include "assertions/mcp_tokens.hpp"

#include <map>
#include <mutex>

#include <boost/json/value.hpp>

#include "postgres/pg_pool.hpp"

namespace corvane::assertions {

namespace {

class PgMcpTokenStore final : public McpTokenStore {
 public:
  PgMcpTokenStore(postgres::PgPool pool,
                  std::function<std::chrono::steady_clock::time_point()> clock)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}

  boost::asio::awaitable<std::expected<bool, std::string>> token_active(std::string jti) override {
    const std::string key = "mcp_jti_active:" + jti;
    {
      std::lock_guard lock(mutex_);
      auto it = remembered_.find(key);
      if (it != remembered_.end() && clock_() - it->second.at < std::chrono::seconds(30)) {
        co_return it->second.active;
      }
    }
    std::vector<boost::json::value> params;
    params.emplace_back(boost::json::string(jti));
    auto query = postgres::pg_query_json(
        pool_,
        "SELECT 1 AS ok FROM cx_mcp_tokens WHERE jti = $1::uuid AND revoked_at IS NULL AND "
        "expires_at > now()",
        std::move(params));
    auto rows = co_await std::move(query);
    if (!rows) co_return std::unexpected(rows.error());
    const bool active = !rows->empty();
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (remembered_.size() >= 4096) {
      // Answers older than their 30 seconds are dropped so the map follows the live tokens only.
      std::erase_if(remembered_,
                    [&](const auto& e) { return now - e.second.at >= std::chrono::seconds(30); });
    }
    remembered_[key] = Entry{active, now};
    co_return active;
  }

 private:
  struct Entry {
    bool active;
    std::chrono::steady_clock::time_point at;
  };
  postgres::PgPool pool_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::mutex mutex_;
  std::map<std::string, Entry> remembered_;
};

}  // namespace

std::shared_ptr<McpTokenStore> make_pg_mcp_token_store(
    const postgres::PgPool& pool, std::function<std::chrono::steady_clock::time_point()> clock) {
  return std::make_shared<PgMcpTokenStore>(pool, std::move(clock));
}

}  // namespace corvane::assertions
