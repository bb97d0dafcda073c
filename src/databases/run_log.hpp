#pragma once
// The databases side of the interface run log and of the managed modes' per-run connection step.
// The interface runner chooses the log entries and builds the row; these give it the connection
// and the PostgreSQL insert.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::databases {

// Runs the statement with its parameters on the configuration's entry `database`. A database that
// is not PostgreSQL is warned about once per configuration and entry (WARN "interface run log not
// written: ...") and fails with "failed to run DB connection", as does a connection that cannot be
// had (whose own failure its source has logged); a failed insert gives the query's text for the
// caller to log. Nothing is written to standard output, which carries a one-shot run's answer.
boost::asio::awaitable<std::expected<void, std::string>> run_log_statement(
    std::string database, std::string statement, std::vector<boost::json::value> params,
    const config::IntegrationConfig& configuration, std::string organization, RunMode mode);

// Opens (or finds open) the organization's connection of every entry of the configuration; the
// first failure, after every entry was tried.
boost::asio::awaitable<std::expected<void, std::string>> connect_organization_databases(
    const config::IntegrationConfig& configuration, std::string organization, RunMode mode);

}  // namespace corvane::databases
