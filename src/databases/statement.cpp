#include "databases/statement.hpp"

#include <cstdint>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "config/types/action.hpp"
#include "config/types/action_timeout.hpp"
#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "core/statement_given_up.hpp"
#include "databases/mongodb/document_inputs.hpp"
#include "databases/mongodb/mongo_connect.hpp"
#include "databases/mssql/mssql_driver.hpp"
#include "databases/mysql/mysql_driver.hpp"
#include "databases/organization_connections.hpp"
#include "databases/sqlite/sqlite_driver.hpp"
#include "databases/statement_class.hpp"

namespace corvane::databases {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::string_view kTarget = "corvane_databases";

std::unexpected<std::string> logged_failure(std::string text) {
  CORVANE_ERROR(kTarget, "query failed", {"error", std::string_view(text)});
  return std::unexpected(std::move(text));
}

std::optional<SqlDialect> dialect_of(const DatabasePool& pool) {
  switch (pool.index()) {
    case 1:
      return SqlDialect::Postgres;
    case 2:
      return SqlDialect::MySql;
    case 3:
      return SqlDialect::SqlServer;
    case 4:
      return SqlDialect::Sqlite;
    default:
      return std::nullopt;
  }
}

// What goes to the server: the text with its markers lifted, and every parameter value.
struct BoundCall {
  std::string sql;
  std::vector<json::value> params;
  // PostgreSQL: the values from here on stood in the text and go in text form.
  std::size_t text_from = SIZE_MAX;
  // Why the server refuses the text, when it holds more statements than the server runs.
  std::optional<std::string> several;
};

// A failure to resolve a marker is the run's, not a statement's: it is returned unlogged.
struct BindFailure {
  std::string text;
  bool statement = false;
};

asio::awaitable<std::expected<BoundCall, BindFailure>> bind_call(SqlDialect dialect,
                                                                 std::string query,
                                                                 std::vector<json::value> params,
                                                                 bool multi,
                                                                 const MarkerResolver& resolver) {
  auto lifted = lift_query_markers(query, dialect, params.size());
  if (!lifted) co_return std::unexpected(BindFailure{"query failed: " + lifted.error(), true});
  // Counted in the text the server gets, before a marker is resolved: a value is bound, never
  // part of the text, so it cannot add a statement.
  const std::string_view sent = *lifted ? std::string_view((**lifted).sql) : query;
  const std::size_t parameters = params.size() + (*lifted ? (**lifted).markers.size() : 0);
  auto several = statement_count_refusal(sent, dialect, multi, parameters);
  if (several && refused_before_running(dialect)) {
    co_return std::unexpected(BindFailure{"query failed: " + *several, true});
  }
  if (!*lifted) {
    co_return BoundCall{std::move(query), std::move(params), SIZE_MAX, std::move(several)};
  }
  BoundStatement& bound = **lifted;
  if (!resolver) {
    co_return std::unexpected(BindFailure{
        "query failed: the statement holds run-time markers and nothing resolves them here", true});
  }
  auto resolving = resolver(bound.markers);
  auto values = co_await std::move(resolving);
  if (!values) co_return std::unexpected(BindFailure{std::move(values.error()), false});
  if (values->size() != bound.markers.size()) {
    co_return std::unexpected(BindFailure{"query failed: a run-time marker has no value", true});
  }
  BoundCall call{std::move(bound.sql), {}, params.size(), std::move(several)};
  params.insert(params.end(), std::make_move_iterator(values->begin()),
                std::make_move_iterator(values->end()));
  if (dialect == SqlDialect::MySql) {
    call.params.reserve(bound.order.size());
    for (std::size_t index : bound.order) call.params.push_back(params[index]);
  } else {
    call.params = std::move(params);
  }
  co_return call;
}

// A failure of PostgreSQL's prepared road: when the text holds several statements, a refusal
// of its preparation is said to be theirs.
std::string refusal_of_text(std::string failure, const BoundCall& call) {
  if (!failure.starts_with("prepare failed")) return failure;
  return with_reason(std::move(failure), call.several);
}

asio::awaitable<std::expected<RowSink, std::string>> run_sql(const DatabasePool& pool,
                                                             BoundCall call, RowsForm form) {
  switch (pool.index()) {
    case 2: {
      auto running = run_mysql_statement(std::get<MysqlPool>(pool), std::move(call.sql),
                                         std::move(call.params), form);
      co_return co_await std::move(running);
    }
    case 3: {
      auto running = run_mssql_statement(std::get<MssqlPool>(pool), std::move(call.sql),
                                         std::move(call.params), form);
      co_return co_await std::move(running);
    }
    default: {
      auto running = run_sqlite_statement(std::get<SqlitePools>(pool), std::move(call.sql),
                                          std::move(call.params), form);
      co_return co_await std::move(running);
    }
  }
}

// The rows of a statement in the requested form: the array, or the text.
struct StatementRows {
  json::array rows;
  std::string text;
};

// The statement as the driver runs it, its rows in the form asked for.
asio::awaitable<std::expected<StatementRows, std::string>> run_bound(
    const DatabaseConnection& connection, BoundCall call, SqlDialect dialect, bool multi,
    RowsForm form) {
  if (dialect == SqlDialect::Postgres) {
    const auto& pool = std::get<postgres::PgPool>(connection.pool);
    if (runs_as_batch(dialect, multi, call.params.size())) {
      auto batch = postgres::pg_simple_query(pool, std::move(call.sql));
      auto done = co_await std::move(batch);
      if (!done) co_return logged_failure(std::move(done.error()));
      co_return StatementRows{{}, form == RowsForm::Text ? "[]" : ""};
    }
    if (form == RowsForm::Text) {
      auto querying = postgres::pg_query_json_text(pool, std::move(call.sql),
                                                   std::move(call.params), call.text_from);
      auto text = co_await std::move(querying);
      if (!text) co_return logged_failure(refusal_of_text(std::move(text.error()), call));
      co_return StatementRows{{}, std::move(*text)};
    }
    auto querying = postgres::pg_query_json(pool, std::move(call.sql), std::move(call.params),
                                            call.text_from);
    auto rows = co_await std::move(querying);
    if (!rows) co_return logged_failure(refusal_of_text(std::move(rows.error()), call));
    co_return StatementRows{std::move(*rows), {}};
  }
  std::optional<std::string> several = std::move(call.several);
  auto running = run_sql(connection.pool, std::move(call), form);
  auto sink = co_await std::move(running);
  if (!sink) {
    // MySQL prepares every text, and a prepared statement is one statement.
    if (!sink.error().starts_with("query failed: ")) several.reset();
    co_return logged_failure(with_reason(std::move(sink.error()), several));
  }
  if (form == RowsForm::Text) co_return StatementRows{{}, sink->take_text()};
  co_return StatementRows{sink->take_rows(), {}};
}

// A statement given up on, logged as its failure. A cancel confirmed by the driver confirms that
// nothing was committed only where the text commits whole: one of several statements, or a
// routine that commits as it goes, may have committed before the cancel reached it.
core::StatementGivenUp logged_give_up(core::GivenUp outcome, bool in_parts) {
  if (outcome == core::GivenUp::Cancelled && in_parts) outcome = core::GivenUp::Unknown;
  CORVANE_ERROR(kTarget, "query failed", {"error", core::given_up_text(outcome)});
  return core::StatementGivenUp(outcome);
}

asio::awaitable<std::expected<StatementRows, std::string>> run_statement(
    const DatabaseConnection& connection, const config::Action& action, RowsForm form,
    const MarkerResolver& resolver) {
  const SqlDialect dialect = *dialect_of(connection.pool);
  std::vector<json::value> params = action.params.value_or(std::vector<json::value>{});
  const bool multi = action.multi.value_or(false);
  auto binding = bind_call(dialect, *action.query, std::move(params), multi, resolver);
  auto bound = co_await std::move(binding);
  if (!bound) {
    if (bound.error().statement) co_return logged_failure(std::move(bound.error().text));
    co_return std::unexpected(std::move(bound.error().text));
  }
  const bool in_parts = commits_in_parts(bound->sql, dialect);
  std::optional<std::expected<StatementRows, std::string>> rows;
  try {
    auto running = run_bound(connection, std::move(*bound), dialect, multi, form);
    rows.emplace(co_await std::move(running));
  } catch (const core::StatementGivenUp& given_up) {
    throw logged_give_up(given_up.outcome(), in_parts);
  }
  // A statement whose end came back whole to a caller that had stopped waiting meanwhile (a
  // driver that saw the cancellation only then) completed.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (*rows && state.cancelled() != asio::cancellation_type::none) {
    throw logged_give_up(core::GivenUp::Completed, in_parts);
  }
  co_return std::move(*rows);
}

asio::awaitable<std::expected<DatabaseConnection, std::string>> connection_of(
    const StatementCall& call, const config::Action& action) {
  auto resolving =
      resolve_action_database(call.organization, action, *call.configuration, call.mode);
  co_return co_await std::move(resolving);
}

}  // namespace

asio::awaitable<std::expected<json::value, std::string>> execute_db_action(
    StatementCall call, const config::Action& action) {
  auto resolving = connection_of(call, action);
  auto connection = co_await std::move(resolving);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (const auto* client = std::get_if<MongoClient>(&connection->pool)) {
    if (!action.document_operation) co_return logged_failure("document_operation undefined");
    auto resolving = resolve_document_inputs(*action.document_operation, call.markers);
    auto operation = co_await std::move(resolving);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    // The server ends the operation itself when the action would give up on it.
    auto operating = execute_document_operation(*client, std::move(*operation),
                                                config::action_timeout(action).limit);
    std::optional<std::expected<json::value, std::string>> done;
    try {
      done.emplace(co_await std::move(operating));
    } catch (const core::StatementGivenUp& given_up) {
      throw logged_give_up(given_up.outcome(), false);
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (*done && state.cancelled() != asio::cancellation_type::none) {
      throw logged_give_up(core::GivenUp::Completed, false);
    }
    co_return std::move(*done);
  }
  if (!action.query) co_return std::unexpected(std::string("Missing query"));
  auto running = run_statement(*connection, action, RowsForm::Objects, call.markers);
  auto rows = co_await std::move(running);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return json::value(std::move(rows->rows));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> execute_db_query(
    StatementCall call, const config::Action& action) {
  auto resolving = connection_of(call, action);
  auto connection = co_await std::move(resolving);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (!action.query) co_return std::unexpected(std::string("Missing query"));
  if (std::holds_alternative<MongoClient>(connection->pool)) co_return std::nullopt;
  auto running = run_statement(*connection, action, RowsForm::Text, call.markers);
  auto rows = co_await std::move(running);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return std::move(rows->text);
}

}  // namespace corvane::databases
