#pragma once
// The SQL Server driver over FreeTDS: every call of the client library runs on the blocking pool,
// one client per pooled connection.

#include <expected>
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

// Reads the settings, builds the pool, opens one client and runs "SELECT 1" on it. Errors: the
// settings' own texts, "mssql connect failed: ", "mssql verify failed: " and the reason.
boost::asio::awaitable<std::expected<MssqlPool, std::string>> build_mssql_pool(config::Database db,
                                                                               RunMode mode);

// Runs one statement as sp_executesql with typed @P1, @P2... and reads every result set. Errors:
// "pool get failed: " or "query failed: " and the reason.
boost::asio::awaitable<std::expected<RowSink, std::string>> run_mssql_statement(
    const MssqlPool& pool, std::string sql, std::vector<boost::json::value> params, RowsForm form);

}  // namespace corvane::databases
