#pragma once
// One open database connection as the registry and the per-organization map hand it out: the
// driver's canonical name, the connection text, and the driver's pool. Copies share the pool and
// the time of last use; a pool closes with the last copy that holds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "databases/mongodb/mongo_client.hpp"
#include "databases/mssql/mssql_pool.hpp"
#include "databases/mysql/mysql_pool.hpp"
#include "databases/sqlite/sqlite_pools.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::databases {

using DatabasePool = std::variant<MongoClient, postgres::PgPool, MysqlPool, MssqlPool, SqlitePools>;

struct DatabaseConnection {
  std::string driver;  // "mssql", "mysql", "sqlite", "postgres" or "mongodb"
  std::string conn_string;
  std::optional<std::string> org_uuid;
  DatabasePool pool;
  // Whole seconds since the Unix epoch.
  std::shared_ptr<std::atomic<std::uint64_t>> last_used;
};

// Whole seconds since the Unix epoch now; 0 when the clock reads earlier.
std::uint64_t epoch_seconds_now();

}  // namespace corvane::databases
