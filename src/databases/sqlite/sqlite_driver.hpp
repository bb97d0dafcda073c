#pragma once
// The SQLite driver: a write pool of one connection, a read pool and a dedicated write connection
// per entry, each set up for concurrent use (WAL journal, the `synchronous` level, a busy
// time-out). SQLite blocks its caller, so every statement runs on the blocking pool; writes on
// the dedicated connection run there too, under its asynchronous lock, in arrival order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"
#include "databases/row_sink.hpp"
#include "databases/sqlite/sqlite_pools.hpp"

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

enum class SqliteSynchronous { Off, Normal, Full, Extra };

// "0"-"3" or OFF, NORMAL, FULL, EXTRA in any ASCII case; otherwise
// "invalid synchronous value: " and the text upper-cased.
std::expected<SqliteSynchronous, std::string> parse_sqlite_synchronous(std::string_view text);

// The file: `conn_string` without "sqlite://" or "sqlite:" and cut at "?", else `host`
// percent-encoded (so a path with directories is given through `conn_string`).
std::optional<std::string> sqlite_path_from_database(const config::Database& db);

// The CX_SQLITE_SYNC reading: on unless the value is false or off (any ASCII case) or exactly 0.
bool sqlite_sync_switch_value(const char* value);
// Whether writes use the dedicated connection (CX_SQLITE_SYNC, read once per process).
bool sqlite_sync_writes_enabled();

// Builds and verifies the handle. Refused in the managed run modes.
boost::asio::awaitable<std::expected<SqlitePools, std::string>> build_sqlite_pools(
    config::Database db, RunMode mode);

// Runs one statement: writes (by `is_write_statement`) on the dedicated connection when the
// switch is on, else on the write pool; reads on the read pool. Failures: "pool get failed: ",
// "query failed: " or "sqlite interact failed: " (Panic, Aborted) and the reason.
boost::asio::awaitable<std::expected<RowSink, std::string>> run_sqlite_statement(
    const SqlitePools& pools, std::string sql, std::vector<boost::json::value> params,
    RowsForm form);

}  // namespace corvane::databases
