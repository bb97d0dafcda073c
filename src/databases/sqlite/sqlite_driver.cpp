#include "databases/sqlite/sqlite_driver.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "config/types/database.hpp"
#include "core/byte_encoding.hpp"
#include "core/connection_pool.hpp"
#include "core/egress.hpp"
#include "core/env_settings.hpp"
#include "core/json_write.hpp"
#include "core/lru_map.hpp"
#include "core/run_blocking.hpp"
#include "core/run_mode.hpp"
#include "core/unicode_text.hpp"
#include "databases/blocking_failure.hpp"
#include "databases/blocking_statement.hpp"
#include "databases/conn_text.hpp"
#include "databases/registry.hpp"
#include "databases/statement_class.hpp"
#include "postgres/pool_settings.hpp"

namespace corvane::databases {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kStatementCacheSize = 64;

// One open database file, used by one thread at a time; statements are prepared once per text.
class SqliteConnection {
 public:
  static std::expected<std::unique_ptr<SqliteConnection>, std::string> open(
      const std::string& path) {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return std::unexpected(std::move(reason));
    }
    sqlite3_extended_result_codes(db, 1);
    // A run under the egress policy opens no file of the node's through SQL either: no ATTACH,
    // and no VACUUM INTO, which attaches its target.
    if (core::egress_checked(core::Reach::Run)) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    return std::unique_ptr<SqliteConnection>(new SqliteConnection(db));
  }

  ~SqliteConnection() {
    cache_.for_each([](sqlite3_stmt* statement) { sqlite3_finalize(statement); });
    sqlite3_close_v2(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }
  std::string error() const { return sqlite3_errmsg(db_); }

  // A prepared statement for the text, from the cache when it was seen before.
  std::expected<sqlite3_stmt*, std::string> prepare(const std::string& sql) {
    if (auto* cached = cache_.find(sql)) return *cached;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error());
    if (!statement) return std::unexpected(std::string("the statement is empty"));
    // SQLite compiles the first statement only and hands back the rest: a text with a statement
    // after the first is refused before any of it runs.
    if (holds_statement(tail, sql.data() + sql.size())) {
      sqlite3_finalize(statement);
      const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
      const std::size_t more = std::max<std::size_t>(count_statements(rest, SqlDialect::Sqlite), 1);
      return std::unexpected(several_statements_refusal(more + 1, SqlDialect::Sqlite));
    }
    if (auto evicted = cache_.insert(sql, statement)) sqlite3_finalize(*evicted);
    return statement;
  }

  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // Whether SQLite reads a statement in [from, to): what holds only blanks, comments and
  // semicolons compiles to none. One that does not compile (it may name a table the first
  // statement makes) is a statement all the same.
  bool holds_statement(const char* from, const char* to) const {
    if (!from) return false;
    while (from < to && is_sql_blank(*from)) ++from;
    if (from == to) return false;
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, from, static_cast<int>(to - from), &next, nullptr);
    sqlite3_finalize(next);
    return rc != SQLITE_OK || next != nullptr;
  }

  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  core::LruMap<sqlite3_stmt*> cache_{kStatementCacheSize};
};

using SqlitePool = core::ConnectionPool<SqliteConnection>;

std::string_view level_name(SqliteSynchronous level) {
  switch (level) {
    case SqliteSynchronous::Off:
      return "OFF";
    case SqliteSynchronous::Normal:
      return "NORMAL";
    case SqliteSynchronous::Full:
      return "FULL";
    case SqliteSynchronous::Extra:
      return "EXTRA";
  }
  return "NORMAL";
}

std::expected<void, std::string> exec(SqliteConnection& conn, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message ? message : conn.error();
    sqlite3_free(message);
    return std::unexpected(std::move(reason));
  }
  return {};
}

// journal_mode answers with the mode in force: read as text, not compared (an in-memory
// database keeps its own). Two connections that switch a new file at the same moment can get
// SQLITE_BUSY without the busy handler being asked (SQLite avoids a deadlock that way), so the
// switch is tried again for up to the busy time-out.
std::expected<void, std::string> set_journal_mode(SqliteConnection& conn, std::uint64_t busy_ms) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), "PRAGMA journal_mode=WAL", -1, &statement, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(conn.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  int rc = sqlite3_step(statement);
  while ((rc & 0xFF) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
    sqlite3_reset(statement);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rc = sqlite3_step(statement);
  }
  std::expected<void, std::string> result;
  if (rc != SQLITE_ROW) {
    result = std::unexpected(conn.error());
  } else if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) {
    result = std::unexpected(std::string("journal_mode answered with a value that is not text"));
  }
  sqlite3_finalize(statement);
  return result;
}

struct SetupErrors {
  std::string journal, synchronous, busy;
};

std::expected<void, std::string> init_sqlite_connection(SqliteConnection& conn,
                                                        SqliteSynchronous level,
                                                        std::uint64_t busy_ms,
                                                        const SetupErrors& prefixes = {}) {
  // The busy time-out goes first, so that the other two wait for a connection that is switching
  // the same new file to WAL instead of failing with "database is locked".
  if (auto r = exec(conn, "PRAGMA busy_timeout=" + std::to_string(busy_ms)); !r) {
    return std::unexpected(prefixes.busy + r.error());
  }
  if (auto r = set_journal_mode(conn, busy_ms); !r)
    return std::unexpected(prefixes.journal + r.error());
  if (auto r = exec(conn, "PRAGMA synchronous='" + std::string(level_name(level)) + "'"); !r) {
    return std::unexpected(prefixes.synchronous + r.error());
  }
  return {};
}

json::value sqlite_value_to_json(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return json::value(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(statement, column);
      return std::isfinite(d) ? json::value(d) : json::value();
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const std::string_view s(p,
                               static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
      return json::value(text::utf8_lossy(s));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(statement, column));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      return json::value("x'" + hex_lower(std::string_view(p ? p : "", p ? n : 0)) + "'");
    }
    default:
      return json::value();
  }
}

int bind_value(sqlite3_stmt* statement, int index, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return sqlite3_bind_null(statement, index);
    case json::kind::bool_:
      return sqlite3_bind_int64(statement, index, v.get_bool() ? 1 : 0);
    case json::kind::int64:
      return sqlite3_bind_int64(statement, index, v.get_int64());
    case json::kind::uint64: {
      const auto u = v.get_uint64();
      // Beyond the signed range SQLite itself reads an integer literal as REAL.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) {
        return sqlite3_bind_double(statement, index, static_cast<double>(u));
      }
      return sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(u));
    }
    case json::kind::double_:
      return sqlite3_bind_double(statement, index, v.get_double());
    case json::kind::string: {
      const auto& s = v.get_string();
      return sqlite3_bind_text64(statement, index, s.data(), s.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    default: {
      const std::string s = ::corvane::json::to_text(v);
      return sqlite3_bind_text64(statement, index, s.data(), s.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
  }
}

// Prepares (through the connection's cache), binds by position and steps through the rows.
std::expected<void, std::string> sqlite_query(SqliteConnection& conn, const std::string& sql,
                                              const std::vector<json::value>& params,
                                              RowSink& sink) {
  auto prepared = conn.prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* statement = *prepared;
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{statement};
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return std::unexpected("the statement takes " + std::to_string(expected) + " parameters but " +
                           std::to_string(params.size()) + " were given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (bind_value(statement, static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
      return std::unexpected(conn.error());
    }
  }
  const int columns = sqlite3_column_count(statement);
  std::vector<std::string_view> names;
  std::vector<std::string> owned;
  owned.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(statement, c);
    owned.emplace_back(name ? text::utf8_lossy(name) : std::string());
  }
  for (const auto& name : owned) names.emplace_back(name);
  sink.columns(names);
  std::vector<json::value> cells(static_cast<std::size_t>(columns));
  while (true) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(conn.error());
    cells.resize(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c)
      cells[static_cast<std::size_t>(c)] = sqlite_value_to_json(statement, c);
    sink.row(cells);
  }
}

std::size_t default_read_pool_size() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

std::uint64_t busy_timeout_ms(const postgres::PoolSettings& settings) {
  if (!settings.timeout) return 5000;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(*settings.timeout).count());
}

std::shared_ptr<SqlitePool> make_pool(std::string path, SqliteSynchronous level,
                                      std::uint64_t busy_ms, const postgres::PoolSettings& settings,
                                      std::size_t max_size) {
  core::PoolHooks<SqliteConnection> hooks;
  hooks.open =
      [path]() -> asio::awaitable<std::expected<std::unique_ptr<SqliteConnection>, std::string>> {
    auto opening = core::run_blocking([path] { return SqliteConnection::open(path); });
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(blocking_failure(opened.error()));
    co_return std::move(*opened);
  };
  hooks.post_create =
      [level,
       busy_ms](SqliteConnection& conn) -> asio::awaitable<std::expected<void, std::string>> {
    auto setting_up = core::run_blocking(
        [&conn, level, busy_ms] { return init_sqlite_connection(conn, level, busy_ms); });
    auto done = co_await std::move(setting_up);
    if (!done) co_return std::unexpected(blocking_failure(done.error()));
    co_return std::move(*done);
  };
  if (settings.max_lifetime)
    hooks.pre_recycle = postgres::max_lifetime_hook(*settings.max_lifetime);
  // A connection left inside a transaction by its statement is not handed out again.
  hooks.returnable = [](SqliteConnection& conn) { return !conn.in_transaction(); };
  return SqlitePool::make(core::PoolLimits{max_size, settings.timeout, settings.timeout},
                          std::move(hooks));
}

}  // namespace

namespace detail {

struct SqliteState {
  std::shared_ptr<SqlitePool> write_pool;
  std::shared_ptr<SqlitePool> read_pool;
  std::unique_ptr<SqliteConnection> sync_connection;
  core::AsyncSemaphore sync_lock{1};
};

}  // namespace detail

std::expected<SqliteSynchronous, std::string> parse_sqlite_synchronous(std::string_view text) {
  const std::string upper = text::ascii_upper(text);
  if (upper == "0" || upper == "OFF") return SqliteSynchronous::Off;
  if (upper == "1" || upper == "NORMAL") return SqliteSynchronous::Normal;
  if (upper == "2" || upper == "FULL") return SqliteSynchronous::Full;
  if (upper == "3" || upper == "EXTRA") return SqliteSynchronous::Extra;
  return std::unexpected("invalid synchronous value: " + upper);
}

std::optional<std::string> sqlite_path_from_database(const config::Database& db) {
  if (db.conn_string) {
    std::string_view path = *db.conn_string;
    if (path.starts_with("sqlite://")) path.remove_prefix(9);
    if (path.starts_with("sqlite:")) path.remove_prefix(7);
    return std::string(path.substr(0, path.find('?')));
  }
  if (db.host) return encode_url_part(*db.host);
  return std::nullopt;
}

bool sqlite_sync_switch_value(const char* value) {
  return env::switch_not_off(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool sqlite_sync_writes_enabled() {
  static const bool enabled = env::switch_not_off(env::raw_value("CX_SQLITE_SYNC"));
  return enabled;
}

asio::awaitable<std::expected<SqlitePools, std::string>> build_sqlite_pools(config::Database db,
                                                                            RunMode mode) {
  if (is_managed_run_mode(mode)) {
    co_return std::unexpected(std::string(
        "SQLite is not supported in managed mode. Please use PostgreSQL, MySQL, or MSSQL."));
  }
  auto path = sqlite_path_from_database(db);
  if (!path) co_return std::unexpected(std::string("connection parameters not set"));
  // Every other path names a file on the node's file system.
  if (core::egress_checked(core::Reach::Run) && *path != ":memory:" &&
      !path->starts_with("file::memory:")) {
    co_return std::unexpected(
        "the SQLite database " + *path +
        " is a file of the node's, which a run on this node may not open (CORVANE__EGRESS); only "
        "an in-memory database (:memory:) may be used");
  }
  SqliteSynchronous level = SqliteSynchronous::Normal;
  if (db.synchronous) {
    auto parsed = parse_sqlite_synchronous(*db.synchronous);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    level = *parsed;
  }
  const auto settings = postgres::pool_settings_from_database(db, default_read_pool_size());
  const std::uint64_t busy_ms = busy_timeout_ms(settings);

  auto state = std::make_shared<detail::SqliteState>();
  state->write_pool = make_pool(*path, level, busy_ms, settings, 1);
  state->read_pool = make_pool(*path, level, busy_ms, settings, settings.max_size);

  {
    auto getting = state->write_pool->get();
    auto lease = co_await std::move(getting);
    if (!lease) co_return std::unexpected("sqlite connect failed: " + lease.error().message);
    SqliteConnection* conn = &**lease;
    auto verifying = core::run_blocking([conn] { return exec(*conn, "SELECT 1"); });
    auto verified = co_await std::move(verifying);
    if (!verified)
      co_return std::unexpected("sqlite verify failed: " + blocking_failure(verified.error()));
    if (!*verified) co_return std::unexpected("sqlite verify failed: " + verified->error());
  }

  auto opening = core::run_blocking(
      [p = *path, level,
       busy_ms]() -> std::expected<std::unique_ptr<SqliteConnection>, std::string> {
        auto conn = SqliteConnection::open(p);
        if (!conn) return std::unexpected("sqlite sync open failed: " + conn.error());
        auto ready = init_sqlite_connection(
            **conn, level, busy_ms,
            SetupErrors{"sqlite sync journal_mode: ", "sqlite sync synchronous: ",
                        "sqlite sync busy_timeout: "});
        if (!ready) return std::unexpected(ready.error());
        return std::move(*conn);
      });
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return std::unexpected("sqlite sync open failed: " + blocking_failure(opened.error()));
  if (!*opened) co_return std::unexpected(opened->error());
  state->sync_connection = std::move(**opened);
  co_return SqlitePools{std::move(state)};
}

namespace {

using Outcome = std::expected<RowSink, std::string>;

// The statement on `conn`, which a caller that gives up on it interrupts (sqlite3_interrupt may
// be called from any thread while the statement runs). Whatever fails in SQLite ends the
// statement, or the transaction it ran in, without committing anything of it.
Outcome query_into(SqliteConnection& conn, BlockingStatement& statement, const std::string& sql,
                   const std::vector<json::value>& params, RowsForm form) {
  if (!statement.start([db = conn.handle()] { sqlite3_interrupt(db); })) {
    return std::unexpected(std::string("query failed: given up before it ran"));
  }
  RowSink sink(form);
  auto done = sqlite_query(conn, sql, params, sink);
  if (!done) return std::unexpected("query failed: " + done.error());
  return sink;
}

// The task keeps what it uses (a lease, or the lock's permit): an abandoned call leaves the
// connection with the task until the statement ends, and a caller that gives up on it has it
// interrupted and waits for that end within the grace.
template <class Job>
asio::awaitable<Outcome> interact(Job job, std::shared_ptr<BlockingStatement> statement) {
  auto running = run_blocking_statement(std::move(job), std::move(statement));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected("sqlite interact failed: " + blocking_failure(ran.error()));
  co_return std::move(*ran);
}

core::GivenUp ending_of(const Outcome& outcome) {
  return outcome ? core::GivenUp::Completed : core::GivenUp::Cancelled;
}

}  // namespace

asio::awaitable<Outcome> run_sqlite_statement(const SqlitePools& pools, std::string sql,
                                              std::vector<json::value> params, RowsForm form) {
  const auto state = pools.state;
  if (is_write_statement(sql) && sqlite_sync_writes_enabled()) {
    // Writes of the dedicated connection keep their arrival order through the lock; the
    // statement itself runs on the blocking pool.
    auto locking = state->sync_lock.acquire();
    auto permit = co_await std::move(locking);
    if (!permit) co_return std::unexpected(std::string("sqlite interact failed: Aborted"));
    auto statement = std::make_shared<BlockingStatement>();
    auto job = [state, permit = std::move(*permit), statement, ended = statement->job_permit(),
                sql = std::move(sql), params = std::move(params), form]() mutable {
      auto& conn = *state->sync_connection;
      Outcome outcome = query_into(conn, *statement, sql, params, form);
      // As with a pooled connection, which is closed instead, no transaction outlives its call.
      if (conn.in_transaction()) (void)exec(conn, "ROLLBACK");
      statement->finish(ending_of(outcome));
      permit.release();
      return outcome;
    };
    auto running = interact(std::move(job), statement);
    co_return co_await std::move(running);
  }
  auto& pool = is_write_statement(sql) ? state->write_pool : state->read_pool;
  auto getting = pool->get();
  auto lease = co_await std::move(getting);
  if (!lease) co_return std::unexpected("pool get failed: " + lease.error().message);
  auto statement = std::make_shared<BlockingStatement>();
  auto job = [lease = std::move(*lease), statement, ended = statement->job_permit(),
              sql = std::move(sql), params = std::move(params), form]() mutable {
    Outcome outcome = query_into(*lease, *statement, sql, params, form);
    statement->finish(ending_of(outcome));
    return outcome;
  };
  auto running = interact(std::move(job), statement);
  co_return co_await std::move(running);
}

}  // namespace corvane::databases
