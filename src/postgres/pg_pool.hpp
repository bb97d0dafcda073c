#pragma once
// Shared pools of PostgreSQL connections and the ways the engine runs SQL on them. A failure comes
// back as its text, or, from the calls that say so, as a PgFailure: the same text beside its kind
// (outage or refusal), SQLSTATE and constraint, for callers that answer by what went wrong.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/owner.hpp"
#include "core/reach.hpp"
#include "postgres/pg_error.hpp"

namespace corvane::config {
struct Database;
}

namespace corvane::postgres {

namespace detail {
struct PgPoolState;
}

// A reference-counted handle: copies share one pool, which closes with the last copy. A handle
// takes its connections in the share of one owner: the node's own work takes them in the node's,
// which may hold every connection; the handle `for_owner` gives takes them in that owner's, the
// most the pool lets any one owner hold at once.
class PgPool {
 public:
  explicit PgPool(std::shared_ptr<detail::PgPoolState> state) : state_(std::move(state)) {}
  const std::shared_ptr<detail::PgPoolState>& state() const { return state_; }
  // False once the runtime the pool was built on has stopped: it then opens nothing more.
  bool usable() const;
  // The same pool, its connections taken in the owner's share.
  PgPool for_owner(Owner owner) const {
    PgPool handle(state_);
    handle.owner_ = std::move(owner);
    return handle;
  }
  const Owner& owner() const { return owner_; }

 private:
  std::shared_ptr<detail::PgPoolState> state_;
  Owner owner_ = Owner::node();
};

// How a pool is made: whose connections it opens and how many one owner's handles hold.
struct PgPoolOptions {
  std::uint64_t owner_share = 0;  // the most one owner's handles hold at once (0: every one)
  // A configuration's entry, checked by the egress policy; the node's own stores say Node.
  core::Reach reach = core::Reach::Run;
  // The time the first connection and its check may take together; none: the pool's own limits.
  std::optional<std::chrono::milliseconds> connect_limit;
  // A statement its caller stops waiting for (a time-out, a cancelled run) is cancelled in the
  // server, and the call ends in core::StatementGivenUp saying how it ended (a configuration's
  // database entry). Without it the session is dropped and the server left to notice.
  bool cancel_given_up = false;
};

// Builds a pool and verifies one connection with "SELECT 1" before returning it.
boost::asio::awaitable<std::expected<PgPool, std::string>> build_pg_pool(
    config::Database db, PgPoolOptions options = {});
boost::asio::awaitable<std::expected<PgPool, std::string>> pg_pool_from_url(
    std::string url, core::Reach reach = core::Reach::Run);

// Rows as JSON objects, in the server's order. Parameters from index `text_from` on go in text
// form for the server to read by the statement's types (values that stood in the statement's
// text, such as a request value written where a number is expected).
boost::asio::awaitable<std::expected<boost::json::array, std::string>> pg_query_json(
    const PgPool& pool, std::string sql, std::vector<boost::json::value> params,
    std::size_t text_from = SIZE_MAX);
// The same, its failure typed; the message is the text pg_query_json gives.
boost::asio::awaitable<std::expected<boost::json::array, PgFailure>> pg_query_json_typed(
    const PgPool& pool, std::string sql, std::vector<boost::json::value> params,
    std::size_t text_from = SIZE_MAX);

// The same rows written straight into one JSON text ("[]" without rows); a column name met
// twice gives one member, at the first position, with the last value.
boost::asio::awaitable<std::expected<std::string, std::string>> pg_query_json_text(
    const PgPool& pool, std::string sql, std::vector<boost::json::value> params,
    std::size_t text_from = SIZE_MAX);

// Runs a statement and drops its rows; null on success.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> pg_execute(
    const PgPool& pool, std::string sql, std::vector<boost::json::value> params);

// Runs one or more statements without parameters; an empty array on success.
boost::asio::awaitable<std::expected<boost::json::array, std::string>> pg_simple_query(
    const PgPool& pool, std::string sql);

// Runs one schema statement without parameters (CREATE ... IF NOT EXISTS and the like) in a
// transaction of its own that first takes the engine's schema lock, a transaction-scoped advisory
// lock. IF NOT EXISTS does not guard against a creator running at the same moment (the later one
// fails with a unique violation in the catalog), so nodes that start together against one
// database set it up one after the other. An empty array on success, as pg_simple_query.
boost::asio::awaitable<std::expected<boost::json::array, std::string>> pg_schema_statement(
    const PgPool& pool, std::string_view statement);

// One statement of a transaction, with its parameters.
struct PgStatementCall {
  std::string sql;
  std::vector<boost::json::value> params;
};

// Runs the statements in order inside one transaction on one connection (BEGIN ... COMMIT), so
// a later statement sees what an earlier one locked or wrote; the first failure rolls the
// transaction back and is returned as pg_query_json_typed gives it. Rows: those of the last
// statement.
boost::asio::awaitable<std::expected<boost::json::array, PgFailure>> pg_transaction(
    const PgPool& pool, std::vector<PgStatementCall> statements);

// Whether CORVANE__PG_PARAM_TYPE_FALLBACK switched the typed-parameter retry on (read once).
bool param_type_fallback_enabled();
// The switch's reading of a variable's value; exposed for tests.
bool fallback_switch_value(const char* value);

}  // namespace corvane::postgres
