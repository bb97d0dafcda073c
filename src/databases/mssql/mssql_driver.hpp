#pragma once
// The SQL Server driver over FreeTDS: every call of the client library runs on the blocking pool,
// one client per pooled connection.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"
#include "databases/mssql/mssql_pool.hpp"
#include "databases/row_sink.hpp"

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

// Reads the settings, builds the pool, opens one client and runs "SELECT 1" on it, both within
// `connect_limit` when one is given (which also bounds every login of the pool's clients).
// Errors: the settings' own texts, "mssql connect failed: ", "mssql verify failed: " and the
// reason.
boost::asio::awaitable<std::expected<MssqlPool, std::string>> build_mssql_pool(
    config::Database db, RunMode mode,
    std::optional<std::chrono::milliseconds> connect_limit = std::nullopt);

// Runs one statement as sp_executesql with typed @P1, @P2... and reads every result set. Errors:
// "pool get failed: " or "query failed: " and the reason.
boost::asio::awaitable<std::expected<RowSink, std::string>> run_mssql_statement(
    const MssqlPool& pool, std::string sql, std::vector<boost::json::value> params, RowsForm form);

}  // namespace corvane::databases
