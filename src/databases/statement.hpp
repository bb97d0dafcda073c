#pragma once
// Running a database action from its call to its result on every kind of connection: the
// connection lookup, the statement with its parameters bound, the rows as JSON. The runners' entry
// points: the action runner and the fast path call `execute_db_action`; the interface runner and
// the fast path call `execute_db_query` when the rows go into the answer unchanged.
//
// `query` reaches these functions with its run-time markers unresolved: each becomes a bound
// parameter (query_markers.hpp) whose value the caller's `MarkerResolver` gives. `params` come
// resolved. Every failure of a driver step is logged once (ERROR "query failed", target
// `corvane_databases`, field `error`) and returned.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/run_mode.hpp"
#include "databases/query_markers.hpp"

namespace corvane::config {
struct Action;
struct IntegrationConfig;
}  // namespace corvane::config

namespace corvane::databases {

// The values of a statement's lifted markers, one per entry and in order, resolved against the
// caller's run; or the reason they could not be.
using MarkerResolver = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::json::value>, std::string>>(std::vector<MarkerValue>)>;

struct StatementCall {
  std::string organization;  // used in the managed run modes
  std::shared_ptr<const config::IntegrationConfig> configuration;
  RunMode mode = RunMode::Unset;
  // Needed when `query` holds run-time markers; without it such a statement fails.
  MarkerResolver markers;
};

// The rows of a SQL statement as an array of objects, or the result of a document operation.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> execute_db_action(
    StatementCall call, const config::Action& action);

// The rows as one JSON text ("[]" without rows), written straight from the driver; no text on a
// document database. "Missing query" on any connection without `query`.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> execute_db_query(
    StatementCall call, const config::Action& action);

}  // namespace corvane::databases
