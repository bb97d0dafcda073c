/*
 * Turns a driver name into the builder of its connection pool. find_driver looks the name up in a
 * constant table, and the row's build pointer starts a coroutine made from one template, which
 * awaits the driver's own builder, masks the entry's secrets in a failure text and wraps a success
 * in DatabasePool. Two small adapters give builders with other parameters the shape the template
 * expects.
 */
#include "databases/drivers.hpp"

#include <array>

#include "config/types/database.hpp"
#include "databases/conn_text.hpp"
#include "databases/mongodb/mongo_connect.hpp"
#include "databases/mssql/mssql_driver.hpp"
#include "databases/mysql/mysql_driver.hpp"
#include "databases/sqlite/sqlite_driver.hpp"

namespace corvane::databases {

namespace {

// A driver's failure is logged and shown: the entry's password never stands in it.
template <class Handle, auto Build>
boost::asio::awaitable<std::expected<DatabasePool, std::string>> pool_of(
    config::Database db, RunMode mode, std::optional<std::chrono::milliseconds> connect_limit) {
  // Collected before the move below: db no longer holds the entry afterwards, and a failure text
  // still has to be masked.
  std::vector<std::string> secrets = entry_secrets(db);
  auto building = Build(std::move(db), mode, connect_limit);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(mask_secrets(built.error(), std::move(secrets)));
  co_return DatabasePool(std::in_place_type<Handle>, std::move(*built));
}

boost::asio::awaitable<std::expected<postgres::PgPool, std::string>> build_postgres(
    config::Database db, RunMode, std::optional<std::chrono::milliseconds> connect_limit) {
  auto building = postgres::build_pg_pool(
      std::move(db), {.connect_limit = connect_limit, .cancel_given_up = true});
  co_return co_await std::move(building);
}

// A SQLite file opens on this host: no server keeps it waiting.
boost::asio::awaitable<std::expected<SqlitePools, std::string>> build_sqlite(
    config::Database db, RunMode mode, std::optional<std::chrono::milliseconds>) {
  auto building = build_sqlite_pools(std::move(db), mode);
  co_return co_await std::move(building);
}

constexpr std::array<DriverRow, 5> rows = {{
    {"mssql", &pool_of<MssqlPool, &build_mssql_pool>},
    {"sqlite", &pool_of<SqlitePools, &build_sqlite>},
    {"mysql", &pool_of<MysqlPool, &build_mysql_pool>},
    {"postgres", &pool_of<postgres::PgPool, &build_postgres>},
    {"mongodb", &pool_of<MongoClient, &connect_mongodb>},
}};

}  // namespace

const DriverRow* find_driver(std::string_view driver) {
  for (const auto& row : rows) {
    // Points into static storage, so a caller may keep the row for the whole run.
    if (row.name == driver) return &row;
  }
  return nullptr;
}

}  // namespace corvane::databases
