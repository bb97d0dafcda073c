/*
 * Opens PostgreSQL connections through a shared pool and runs SQL on them as coroutines. A call
 * first goes through checkout, which refuses once the runtime has ended and otherwise hands out a
 * lease on a connection. Statements with parameters then pass through pg_prepare, while batches go
 * out as a simple query. Failures travel inside as PgFailure, which keeps their kind, and the
 * calls that promise plain text cut them down to the message at the end. The lease stays in the
 * calling coroutine's frame, so the connection is held until that call finishes.
 */
#include "postgres/pg_pool.hpp"

#include <cstdlib>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/types/database.hpp"
#include "core/connect_limit.hpp"
#include "core/connection_pool.hpp"
#include "core/context_lifetime.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "core/unicode_text.hpp"
#include "postgres/pg_connection.hpp"
#include "postgres/pool_settings.hpp"

namespace corvane::postgres {

namespace asio = boost::asio;
namespace json = boost::json;

namespace detail {

struct PgPoolState {
  // The open hook holds its own copy of this, so a change made here after make_pool_state does not
  // reach later connections.
  PgConfig config;
  PoolSettings settings;
  std::shared_ptr<core::ConnectionPool<PgConnection>> connections;
  // Once the runtime that made the pool has stopped, the pool opens nothing more.
  std::shared_ptr<core::ContextLifetime> lifetime;
};

}  // namespace detail

// False for a handle without state too. A state without a lifetime counts as usable.
bool PgPool::usable() const {
  return state_ && (!state_->lifetime || !state_->lifetime->ended());
}

namespace {

using detail::PgPoolState;
using Lease = core::ConnectionPool<PgConnection>::Lease;

// Ties the generic pool to PostgreSQL: the hooks tell it how to open a connection, whether an idle
// one may be used again and whether a returned one may be kept.
std::shared_ptr<PgPoolState> make_pool_state(PgConfig config, PoolSettings settings,
                                             std::uint64_t owner_share,
                                             asio::any_io_executor executor) {
  auto state = std::make_shared<PgPoolState>();
  state->config = std::move(config);
  state->settings = settings;
  state->lifetime = core::ContextLifetime::of(asio::query(executor, asio::execution::context));
  core::PoolHooks<PgConnection> hooks;
  // A connection is opened on the lane that asks for it.
  hooks.open = [config = state->config]()
      -> asio::awaitable<std::expected<std::unique_ptr<PgConnection>, std::string>> {
    // The captured config lives in the closure, not in the coroutine frame, so the stored hook has
    // to outlive an opening that is still suspended.
    auto here = co_await asio::this_coro::executor;
    auto connecting = PgConnection::connect(here, config);
    auto made = co_await std::move(connecting);
    // Only text passes through the pool from here. kind_of_pool_error has to read a time-out back
    // out of that text.
    if (!made) co_return std::unexpected(error_chain_text(made.error()));
    co_return std::move(*made);
  };
  if (settings.max_lifetime) hooks.pre_recycle = max_lifetime_hook(*settings.max_lifetime);
  // Looks at the connection's own state and awaits nothing, so reuse costs no round trip to the
  // server.
  hooks.recycle = [](PgConnection& conn) -> asio::awaitable<std::expected<void, std::string>> {
    if (!conn.is_open()) co_return std::unexpected(std::string("connection closed"));
    co_return std::expected<void, std::string>{};
  };
  // A session that broke or was left inside a transaction is not pooled again.
  hooks.returnable = [](PgConnection& conn) { return conn.is_open(); };
  // The one configured timeout fills two of the limits, so changing it moves both.
  state->connections = core::ConnectionPool<PgConnection>::make(
      core::PoolLimits{settings.max_size, settings.timeout, settings.timeout,
                       static_cast<std::size_t>(owner_share)},
      std::move(hooks));
  return state;
}

// Sorts pool errors into time-outs and outages for callers that answer by kind. A kind without a
// case of its own ends as Unavailable.
PgFailureKind kind_of_pool_error(const core::PoolError& error) {
  switch (error.kind) {
    case core::PoolErrorKind::WaitTimeout:
    case core::PoolErrorKind::CreateTimeout:
      return PgFailureKind::Timeout;
    // The server or network may have timed out while the pool's own limits had not, and then only
    // the message tells.
    case core::PoolErrorKind::Open:
      return classify_connect_text(error.message) == ConnectFailure::TimedOut
                 ? PgFailureKind::Timeout
                 : PgFailureKind::Unavailable;
    case core::PoolErrorKind::PostCreate:
    case core::PoolErrorKind::Closed:
      break;
  }
  return PgFailureKind::Unavailable;
}

// Changes the message alone; the kind and the other details of the failure stay as they were.
PgFailure prefixed(std::string_view prefix, PgFailure failure) {
  failure.message.insert(0, prefix);
  return failure;
}

// The text form of a call's result.
template <class T>
std::expected<T, std::string> as_text(std::expected<T, PgFailure> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

// Takes the pool by value, so the state lives on while this coroutine is suspended, even if the
// last handle goes away meanwhile.
asio::awaitable<std::expected<Lease, PgFailure>> checkout(std::shared_ptr<PgPoolState> pool,
                                                          Owner owner) {
  if (pool->lifetime->ended()) {
    co_return std::unexpected(PgFailure{"connection pool is closed", PgFailureKind::Unavailable});
  }
  // An idle connection already watched on the caller's lane goes first; another one is moved to
  // it, so the statement's waits complete where the caller runs.
  auto here = co_await asio::this_coro::executor;
  // The predicate refers to `here` in this frame, which is sound because the frame stays until the
  // await below is over.
  auto getting = pool->connections->get(
      std::move(owner), [&here](const PgConnection& conn) { return conn.used_on(here); });
  auto lease = co_await std::move(getting);
  if (!lease) {
    // The kind is worked out before the message is moved out on the next line, since for a failed
    // opening it is read from that message.
    const PgFailureKind kind = kind_of_pool_error(lease.error());
    co_return std::unexpected(PgFailure{std::move(lease.error().message), kind});
  }
  (*lease)->use_on(here);
  co_return std::move(*lease);
}

// PostgreSQL reports 42P18 when it cannot determine a parameter's data type and 42P08 when the
// type is ambiguous. Other errors would not be cured by naming types, so they are not retried.
bool should_fall_back(const PgError& e) {
  return e.sqlstate && (*e.sqlstate == "42P18" || *e.sqlstate == "42P08");
}

std::vector<std::uint32_t> fallback_types(const std::vector<json::value>& params) {
  return fallback_param_types(params);
}

// Prepares with the server inferring the parameter types, and once more with types taken from the
// values if the switch is on and inference was what failed. A prepared statement belongs to its
// session, so the result is for use on this same connection only.
asio::awaitable<std::expected<const PgStatement*, PgFailure>> pg_prepare(
    PgConnection& conn, const std::string& sql, const std::vector<json::value>& params) {
  const bool fallback = param_type_fallback_enabled();
  // An empty type list leaves every parameter's type to the server.
  auto preparing = conn.prepare(sql, {});
  auto first = co_await std::move(preparing);
  if (first) co_return *first;
  if (!fallback || !should_fall_back(first.error())) {
    co_return std::unexpected(
        failure_of(first.error(), "prepare failed: " + format_pg_error(first.error())));
  }
  const std::string first_text = format_pg_error(first.error());
  CORVANE_WARN("corvane_core::pg",
               "postgres could not infer a parameter's type; CORVANE__PG_PARAM_TYPE_FALLBACK is "
               "on, so retrying prepare with types derived from the parameter values. Add "
               "explicit casts to the query (e.g. $n::text[]) to fix it properly.",
               {"error", first_text});
  auto retrying = conn.prepare(sql, fallback_types(params));
  auto second = co_await std::move(retrying);
  if (second) co_return *second;
  co_return std::unexpected(failure_of(
      second.error(), "prepare failed after typed-param retry: " + format_pg_error(second.error())));
}

// Checks a connection out, prepares the statement on it and runs `execute` with both; or the
// failure of the checkout, the preparation or the execution.
template <class T, class Execute>
asio::awaitable<std::expected<T, PgFailure>> with_prepared(
    const PgPool& pool, const std::string& sql, const std::vector<json::value>& params,
    Execute execute) {
  // The lease is a local of this coroutine, so the connection cannot go to another caller between
  // preparing and executing.
  auto checking_out = checkout(pool.state(), pool.owner());
  auto lease = co_await std::move(checking_out);
  if (!lease) co_return std::unexpected(prefixed("pool get failed: ", std::move(lease.error())));
  auto preparing = pg_prepare(**lease, sql, params);
  auto st = co_await std::move(preparing);
  if (!st) co_return std::unexpected(std::move(st.error()));
  auto executing = execute(**lease, **st);
  auto done = co_await std::move(executing);
  if (!done) {
    co_return std::unexpected(
        failure_of(done.error(), "query failed: " + format_pg_error(done.error())));
  }
  co_return std::move(*done);
}

}  // namespace

// A null pointer stands for an unset variable and is passed on as no value, not as an empty word.
bool fallback_switch_value(const char* value) {
  return env::switch_on_word(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool param_type_fallback_enabled() {
  // Initialised at the first call and kept for the life of the process, so a later change of the
  // environment has no effect.
  static const bool enabled =
      env::switch_on_word(env::raw_value("CORVANE__PG_PARAM_TYPE_FALLBACK"));
  return enabled;
}

asio::awaitable<std::expected<PgPool, std::string>> build_pg_pool(config::Database db,
                                                                  PgPoolOptions options) {
  // One limit serves both the checkout and the SELECT 1 below, because the two share the allowed
  // time.
  const core::ConnectLimit limit(options.connect_limit);
  auto cfg = pg_config_from_database(db);
  if (!cfg) co_return std::unexpected(cfg.error());
  cfg->reach = options.reach;
  cfg->cancels_given_up = options.cancel_given_up;
  auto settings = pool_settings_from_database(db, 10);
  auto executor = co_await asio::this_coro::executor;
  auto state = make_pool_state(std::move(*cfg), settings, options.owner_share, executor);
  auto with_hint = [&](std::string text) {
    auto hint = pg_connect_hint(db, text);
    if (!hint.empty()) text += " \u2014 " + hint;
    return text;
  };
  // The first connection is taken as the node's own work, so no single owner's share is charged
  // for it.
  auto checking_out = limit.run(checkout(state, Owner::node()));
  auto lease = co_await std::move(checking_out);
  // The result has two layers: an empty outer one means the limit passed, and an inner error is
  // the checkout's own failure. The hint is added only to the latter. The check below is read the
  // same way.
  if (!lease) co_return std::unexpected("postgres connect failed: " + limit.passed_text());
  if (!*lease) {
    co_return std::unexpected(with_hint("postgres connect failed: " + lease->error().message));
  }
  auto verifying = limit.run((**lease)->simple_query("SELECT 1", false));
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected("postgres verify failed: " + limit.passed_text());
  if (!*verified) {
    co_return std::unexpected(
        with_hint("postgres verify failed: " + error_chain_text(verified->error())));
  }
  co_return PgPool(std::move(state));
}


// Leaves the other options at their defaults, so there is no connect limit, no server-side cancel
// and no cap on an owner's share.
asio::awaitable<std::expected<PgPool, std::string>> pg_pool_from_url(std::string url,
                                                                     core::Reach reach) {
  config::Database db;
  db.driver = "postgres";
  db.conn_string = std::move(url);
  auto building = build_pg_pool(std::move(db), PgPoolOptions{.reach = reach});
  co_return co_await std::move(building);
}

asio::awaitable<std::expected<json::array, PgFailure>> pg_query_json_typed(
    const PgPool& pool, std::string sql, std::vector<json::value> params, std::size_t text_from) {
  // The lambda refers to params in this coroutine's frame, which stays alive because with_prepared
  // is awaited before returning.
  auto execute = [&params, text_from](PgConnection& conn, const PgStatement& st) {
    return conn.execute(st, params, true, text_from);
  };
  auto querying = with_prepared<json::array>(pool, sql, params, execute);
  co_return co_await std::move(querying);
}

asio::awaitable<std::expected<json::array, std::string>> pg_query_json(
    const PgPool& pool, std::string sql, std::vector<json::value> params, std::size_t text_from) {
  auto querying = pg_query_json_typed(pool, std::move(sql), std::move(params), text_from);
  co_return as_text(co_await std::move(querying));
}

// Differs from pg_query_json in calling execute_text, so no JSON array is built here on the way to
// the text.
asio::awaitable<std::expected<std::string, std::string>> pg_query_json_text(
    const PgPool& pool, std::string sql, std::vector<json::value> params, std::size_t text_from) {
  auto execute = [&params, text_from](PgConnection& conn, const PgStatement& st) {
    return conn.execute_text(st, params, text_from);
  };
  auto querying = with_prepared<std::string>(pool, sql, params, execute);
  co_return as_text(co_await std::move(querying));
}

// Does not go through with_prepared: checkout and execution errors come back without its prefixes,
// and the rows are not asked for.
asio::awaitable<std::expected<json::value, std::string>> pg_execute(
    const PgPool& pool, std::string sql, std::vector<json::value> params) {
  auto checking_out = checkout(pool.state(), pool.owner());
  auto lease = co_await std::move(checking_out);
  if (!lease) co_return std::unexpected(std::move(lease.error().message));
  auto preparing = pg_prepare(**lease, sql, params);
  auto st = co_await std::move(preparing);
  if (!st) co_return std::unexpected(std::move(st.error().message));
  auto executing = (*lease)->execute(**st, params, false);
  auto done = co_await std::move(executing);
  if (!done) co_return std::unexpected(format_pg_error(done.error()));
  co_return json::value(nullptr);
}

// Sends the text as it stands without preparing it, so it may hold several statements. What they
// return is discarded.
asio::awaitable<std::expected<json::array, std::string>> pg_simple_query(const PgPool& pool,
                                                                         std::string sql) {
  auto checking_out = checkout(pool.state(), pool.owner());
  auto lease = co_await std::move(checking_out);
  if (!lease) co_return std::unexpected("pool get failed: " + lease.error().message);
  auto running = (*lease)->simple_query(std::move(sql));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected("batch failed: " + format_pg_error(done.error()));
  co_return json::array{};
}

asio::awaitable<std::expected<json::array, std::string>> pg_schema_statement(
    const PgPool& pool, std::string_view statement) {
  // The statements of one simple query run as one implicit transaction, which holds the lock.
  std::string batch = "SELECT pg_advisory_xact_lock(7262346110433185140); ";
  // The lock works only while every node uses the same key. It is released when the transaction
  // ends, so a COMMIT inside the statement would let it go early.
  batch += statement;
  auto op = pg_simple_query(pool, std::move(batch));
  co_return co_await std::move(op);
}

// Keeps one lease from BEGIN to the end, since a transaction belongs to a single session. With no
// statements it still sends BEGIN and COMMIT and returns an empty array.
asio::awaitable<std::expected<json::array, PgFailure>> pg_transaction(
    const PgPool& pool, std::vector<PgStatementCall> statements) {
  auto query_failure = [](const PgError& error) {
    return failure_of(error, "query failed: " + format_pg_error(error));
  };
  auto checking_out = checkout(pool.state(), pool.owner());
  auto lease = co_await std::move(checking_out);
  if (!lease) co_return std::unexpected(prefixed("pool get failed: ", std::move(lease.error())));
  auto beginning = (*lease)->simple_query("BEGIN");
  // No transaction was opened if this fails, so there is nothing to roll back.
  if (auto begun = co_await std::move(beginning); !begun) {
    co_return std::unexpected(query_failure(begun.error()));
  }
  json::array rows;
  std::optional<PgFailure> failure;
  for (std::size_t i = 0; i < statements.size() && !failure; ++i) {
    auto& statement = statements[i];
    auto preparing = pg_prepare(**lease, statement.sql, statement.params);
    auto st = co_await std::move(preparing);
    if (!st) {
      failure = std::move(st.error());
      break;
    }
    // Rows are requested for the last statement only: of three statements, the calls pass false,
    // false, true.
    auto executing = (*lease)->execute(**st, statement.params, i + 1 == statements.size());
    auto done = co_await std::move(executing);
    if (!done) {
      failure = query_failure(done.error());
      break;
    }
    rows = std::move(*done);
  }
  // A session left inside a transaction never returns to the pool, so a failed ROLLBACK only
  // costs the connection.
  auto ending = (*lease)->simple_query(failure ? "ROLLBACK" : "COMMIT");
  auto ended = co_await std::move(ending);
  // The statement's failure goes first, so an error from the ROLLBACK never hides the cause.
  if (failure) co_return std::unexpected(std::move(*failure));
  // COMMIT can fail although each statement succeeded, for instance on a deferred constraint, and
  // then the rows must not be returned.
  if (!ended) co_return std::unexpected(query_failure(ended.error()));
  co_return rows;
}

}  // namespace corvane::postgres
