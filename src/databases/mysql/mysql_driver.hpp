#pragma once
// The MySQL driver over MariaDB Connector/C's non-blocking interface, driven by the runtime: the
// connection's socket is watched for readiness, so no thread waits on the server.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"
#include "databases/mysql/mysql_pool.hpp"
#include "databases/row_sink.hpp"

namespace corvane::config {
struct Database;
}

namespace corvane::databases {

// Forms the URL, builds the pool, checks one connection out and runs "SELECT 1" on it, both
// within `connect_limit` when one is given. Errors: "connection parameters not set", "invalid
// mysql url: ", "mysql connect failed: ", "mysql verify failed: " and the reason.
boost::asio::awaitable<std::expected<MysqlPool, std::string>> build_mysql_pool(
    config::Database db, RunMode mode,
    std::optional<std::chrono::milliseconds> connect_limit = std::nullopt);

// Prepares and runs one statement with its parameters bound. Errors: "mysql pool checkout timed
// out", "pool get failed: " or "query failed: " and the reason.
boost::asio::awaitable<std::expected<RowSink, std::string>> run_mysql_statement(
    const MysqlPool& pool, std::string sql, std::vector<boost::json::value> params, RowsForm form);

}  // namespace corvane::databases
