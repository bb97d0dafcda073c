#include "databases/mysql/mysql_driver.hpp"

#include <mysql.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/types/database.hpp"
#include "core/connect_limit.hpp"
#include "core/connection_pool.hpp"
#include "databases/conn_text.hpp"
#include "databases/mysql/mysql_connection.hpp"
#include "databases/mysql/mysql_url.hpp"
#include "postgres/pool_settings.hpp"

namespace corvane::databases {

namespace asio = boost::asio;
namespace json = boost::json;

using MysqlConnections = core::ConnectionPool<MysqlConnection>;

namespace detail {

struct MysqlPoolState {
  std::shared_ptr<MysqlConnections> connections;
};

}  // namespace detail

namespace {

constexpr auto kIdleCheckInterval = std::chrono::seconds(30);

// Every 30 seconds idle connections above the minimum, and those past their lifetime, close.
// The task ends with the pool.
asio::awaitable<void> idle_check(std::weak_ptr<MysqlConnections> weak, std::size_t keep,
                                 std::optional<std::chrono::nanoseconds> max_lifetime) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    timer.expires_after(kIdleCheckInterval);
    boost::system::error_code ec;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    auto pool = weak.lock();
    if (!pool) co_return;
    const auto now = std::chrono::steady_clock::now();
    pool->trim_idle(keep, [&](const core::PooledInfo& info) {
      return max_lifetime && now - info.created >= *max_lifetime;
    });
  }
}

}  // namespace

asio::awaitable<std::expected<MysqlPool, std::string>> build_mysql_pool(
    config::Database db, RunMode, std::optional<std::chrono::milliseconds> connect_limit) {
  const core::ConnectLimit limit(connect_limit);
  auto url = mysql_url_from_database(db);
  if (!url) co_return std::unexpected(std::string("connection parameters not set"));
  auto options = parse_mysql_url(*url);
  if (!options) co_return std::unexpected("invalid mysql url: " + options.error());
  options->connect_timeout = connect_limit;
  const auto settings = postgres::pool_settings_from_database(db, 10);
  const std::size_t keep =
      std::min<std::size_t>(std::max<std::size_t>(settings.max_idle, 1), settings.max_size);
  auto executor = co_await asio::this_coro::executor;

  core::PoolHooks<MysqlConnection> hooks;
  hooks.open = [executor, options = *options]()
      -> asio::awaitable<std::expected<std::unique_ptr<MysqlConnection>, std::string>> {
    auto connecting = MysqlConnection::connect(executor, options);
    co_return co_await std::move(connecting);
  };
  // A connection older than its lifetime is closed instead of reused.
  if (settings.max_lifetime)
    hooks.pre_recycle = postgres::max_lifetime_hook(*settings.max_lifetime);
  hooks.recycle = [](MysqlConnection& conn) -> asio::awaitable<std::expected<void, std::string>> {
    if (!conn.usable()) co_return std::unexpected(std::string("connection closed"));
    co_return std::expected<void, std::string>{};
  };
  // Sessions go back without a reset; a failed one is not pooled again.
  hooks.returnable = [](MysqlConnection& conn) { return conn.usable(); };
  auto state = std::make_shared<detail::MysqlPoolState>();
  state->connections =
      MysqlConnections::make(core::PoolLimits{settings.max_size, {}, {}}, std::move(hooks));

  {
    auto getting = limit.run(state->connections->get());
    auto lease = co_await std::move(getting);
    if (!lease) co_return std::unexpected("mysql connect failed: " + limit.passed_text());
    if (!*lease) co_return std::unexpected("mysql connect failed: " + lease->error().message);
    auto verifying = limit.run((**lease)->simple("SELECT 1"));
    auto verified = co_await std::move(verifying);
    if (!verified) co_return std::unexpected("mysql verify failed: " + limit.passed_text());
    if (!*verified) co_return std::unexpected("mysql verify failed: " + verified->error());
  }
  asio::co_spawn(
      executor,
      idle_check(std::weak_ptr<MysqlConnections>(state->connections), keep, settings.max_lifetime),
      asio::detached);
  co_return MysqlPool{std::move(state), settings.timeout};
}

asio::awaitable<std::expected<RowSink, std::string>> run_mysql_statement(
    const MysqlPool& pool, std::string sql, std::vector<json::value> params, RowsForm form) {
  using Lease = MysqlConnections::Lease;
  std::expected<Lease, core::PoolError> lease =
      std::unexpected(core::PoolError{core::PoolErrorKind::Closed, "not attempted"});
  if (pool.checkout_timeout) {
    auto getting = core::with_timeout(pool.state->connections->get(), *pool.checkout_timeout);
    auto timed = co_await std::move(getting);
    if (!timed) co_return std::unexpected(std::string("mysql pool checkout timed out"));
    lease = std::move(*timed);
  } else {
    auto getting = pool.state->connections->get();
    lease = co_await std::move(getting);
  }
  if (!lease) co_return std::unexpected("pool get failed: " + lease.error().message);
  // The row count is known once the result is stored; the text starts small and grows.
  RowSink sink(form, 64);
  auto querying = (*lease)->query(sql, params, sink);
  auto done = co_await std::move(querying);
  if (!done) co_return std::unexpected("query failed: " + done.error());
  co_return sink;
}

}  // namespace corvane::databases
