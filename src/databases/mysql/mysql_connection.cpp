#include "databases/mysql/mysql_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <variant>

#include <mysql.h>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "core/borrowed_socket.hpp"
#include "core/egress.hpp"
#include "core/egress_connect.hpp"
#include "core/join_all.hpp"
#include "core/json_write.hpp"
#include "core/lru_map.hpp"
#include "core/statement_given_up.hpp"
#include "core/timeout.hpp"
#include "core/tls_policy.hpp"
#include "core/unicode_text.hpp"
#include "postgres/egress_addresses.hpp"

namespace corvane::databases {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kStatementCacheSize = 64;
constexpr std::size_t kAsyncStackSize = 256 * 1024;
// How often an abandoned operation is continued on its shut socket before it is given up.
constexpr int kAbandonRounds = 16;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string lossy(std::string_view bytes) { return text::utf8_lossy(bytes); }

std::string two(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

std::string date_text(const MYSQL_TIME& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
  return buf;
}

// One column's value as JSON by the form the connector delivered and the column's type.
struct Column {
  enum class Form { Signed, Unsigned, Float, Double, Date, DateTime, Time, Bytes, Decimal, Json };
  std::string name;
  Form form = Form::Bytes;
  std::int64_t i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  std::string bytes;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

Column::Form form_of(const MYSQL_FIELD& field) {
  using F = Column::Form;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) ? F::Unsigned : F::Signed;
    case MYSQL_TYPE_FLOAT:
      return F::Float;
    case MYSQL_TYPE_DOUBLE:
      return F::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return F::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return F::DateTime;
    case MYSQL_TYPE_TIME:
      return F::Time;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return F::Decimal;
    case MYSQL_TYPE_JSON:
      return F::Json;
    default:
      break;
  }
  // MariaDB sends its JSON columns as text with the format named in the extended metadata.
  MARIADB_CONST_STRING format{};
  if (mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 &&
      format.length == 4 && std::string_view(format.str, format.length) == "json") {
    return F::Json;
  }
  return F::Bytes;
}

void bind_column(Column& c, const MYSQL_FIELD& field, MYSQL_BIND& b) {
  using F = Column::Form;
  b = MYSQL_BIND{};
  b.is_null = &c.is_null;
  b.error = &c.error;
  b.length = &c.length;
  switch (c.form) {
    case F::Signed:
    case F::Unsigned:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.i;
      b.is_unsigned = c.form == F::Unsigned;
      break;
    case F::Float:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &c.f;
      break;
    case F::Double:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.d;
      break;
    case F::Date:
      b.buffer_type = MYSQL_TYPE_DATE;
      b.buffer = &c.time;
      break;
    case F::DateTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &c.time;
      break;
    case F::Time:
      b.buffer_type = MYSQL_TYPE_TIME;
      b.buffer = &c.time;
      break;
    default:
      // After the results were stored, max_length is the longest value of the column.
      c.bytes.resize(std::max<unsigned long>(field.max_length, 1));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      break;
  }
}

json::value column_value(const Column& c) {
  using F = Column::Form;
  if (c.is_null) return json::value();
  switch (c.form) {
    case F::Signed:
      return json::value(c.i);
    case F::Unsigned:
      return json::value(static_cast<std::uint64_t>(c.i));
    case F::Float: {
      const double d = static_cast<double>(c.f);
      return std::isfinite(d) ? json::value(d) : json::value();
    }
    case F::Double:
      return std::isfinite(c.d) ? json::value(c.d) : json::value();
    case F::Date:
      return json::value(date_text(c.time));
    case F::DateTime:
      return json::value(date_text(c.time) + "T" + two(c.time.hour) + ":" + two(c.time.minute) +
                         ":" + two(c.time.second) + "Z");
    case F::Time:
      return json::value(std::string(c.time.neg ? "-" : "") + two(c.time.hour) + ":" +
                         two(c.time.minute) + ":" + two(c.time.second));
    case F::Json: {
      const std::string_view text(c.bytes.data(), std::min<std::size_t>(c.length, c.bytes.size()));
      boost::system::error_code ec;
      auto parsed = json::parse(text, ec);
      if (!ec) return parsed;
      return json::value(lossy(text));
    }
    default:
      return json::value(
          lossy(std::string_view(c.bytes.data(), std::min<std::size_t>(c.length, c.bytes.size()))));
  }
}

// Storage of one bound parameter.
struct Param {
  std::int64_t i = 0;
  double d = 0;
  std::string bytes;
};

void bind_param(const json::value& v, Param& p, MYSQL_BIND& b) {
  b = MYSQL_BIND{};
  switch (v.kind()) {
    case json::kind::null:
      b.buffer_type = MYSQL_TYPE_NULL;
      return;
    case json::kind::bool_:
      p.i = v.get_bool() ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.i;
      return;
    case json::kind::int64:
      p.i = v.get_int64();
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.i;
      return;
    case json::kind::uint64:
      p.i = static_cast<std::int64_t>(v.get_uint64());
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.i;
      b.is_unsigned = v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX);
      return;
    case json::kind::double_:
      p.d = v.get_double();
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.d;
      return;
    case json::kind::string:
      p.bytes = v.get_string();
      break;
    default:
      p.bytes = ::corvane::json::to_text(v);
      break;
  }
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = p.bytes.data();
  b.buffer_length = p.bytes.size();
}

// The host a run's connection is handed under the egress policy: the addresses that were
// checked, several in the connector's list form so that it still goes on when one fails.
// Resolving blocks, as the connector's own start does.
std::expected<std::string, std::string> run_host(const MysqlOptions& options) {
  if (options.socket) {
    return std::unexpected(*core::unix_socket_refusal(*options.socket, core::Reach::Run));
  }
  auto addresses = postgres::reachable_addresses(options.host, options.port, core::Reach::Run);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  // The connector checks the server's certificate against the host it is given, so with that
  // check on a name stays a name: the connector resolves it a second time, and what it connects
  // to is checked then (Impl::drive).
  if (options.require_ssl && options.verify_ca && options.verify_identity) return options.host;
  if (addresses->size() == 1) return addresses->front();
  std::string list;
  for (const auto& address : *addresses) {
    if (!list.empty()) list += ',';
    list += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  return list;
}

// A run's connection under the egress policy takes nothing of the node's: TCP only (to the
// connector "localhost" means its Unix socket), no file the server asks for (LOAD DATA LOCAL
// would send it any file the node can read), and only the password logins, never one with the
// node's Kerberos tickets.
void apply_run_options(MYSQL* m) {
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  unsigned local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH,
                "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519,"
                "mysql_clear_password,dialog");
}

// The connector's connect time-out (whole seconds, rounded up): the TCP connect, the server's
// greeting, each wait of the TLS handshake.
void apply_connect_timeout(MYSQL* m, std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return;
  const auto seconds = static_cast<unsigned>(
      std::clamp<long long>((limit->count() + 999) / 1000, 1, std::numeric_limits<int>::max()));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
}

// The socket's receive and send time-outs; none when `limit` is zero.
void set_socket_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

struct MysqlConnection::Impl {
  MYSQL* mysql = nullptr;
  // A run's connection under the egress policy: every address the connector connects to (each
  // of a host's, a reconnection's) is checked as it connects.
  core::ConnectCheck egress{core::Reach::Run};
  asio::any_io_executor executor;
  std::optional<core::BorrowedSocket> socket;  // made with the connection, on its executor
  bool broken = false;
  // Set while an operation runs: a caller abandoned mid-way leaves the session unusable.
  bool busy = false;
  // An abandoned operation the connector never ended: the session is never closed.
  bool stuck = false;
  // The session as it was opened, for the connection that asks the server to end its statement.
  MysqlOptions options;
  unsigned long thread_id = 0;
  // A statement of the session runs in the server, from its execution to its last result.
  bool running = false;
  // Its caller stopped waiting: the server was asked to end it, and what is left of it is driven
  // to its end until `give_up_deadline`, past the cancellation that came.
  bool given_up = false;
  bool threw_if_cancelled = true;
  std::chrono::steady_clock::time_point give_up_deadline;
  MYSQL_STMT* current = nullptr;
  // While the session is made: the connect's limit, which also bounds what the connector reads
  // and writes with the socket blocking (its TLS handshake), through the socket's own time-outs.
  std::optional<std::chrono::milliseconds> connect_timeout;
  int timed_socket = -1;

  core::LruMap<MYSQL_STMT*> statements{kStatementCacheSize};

  ~Impl() {
    socket.reset();  // the descriptor goes back to the connector before it closes it
    statements.for_each([](MYSQL_STMT* statement) { mysql_stmt_close(statement); });
    // Closing sends a quit packet; the socket is non-blocking, so it never waits.
    if (mysql && !stuck) mysql_close(mysql);
  }

  std::string error() const { return mysql_error(mysql); }

  asio::awaitable<int> ready_for(asio::posix::stream_descriptor* watched,
                                 asio::posix::descriptor_base::wait_type type, int bit) {
    boost::system::error_code ec;
    auto waiting = watched->async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    co_return bit;
  }

  asio::awaitable<int> timed_out(std::chrono::milliseconds after) {
    asio::steady_timer timer(executor, after);
    boost::system::error_code ec;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
    co_return MYSQL_WAIT_TIMEOUT;
  }

  // Waits for what the connector asked for; returns what happened, as the connector's bits: the
  // first of the waits to end wins and the others are cancelled.
  asio::awaitable<int> wait(int status) {
    auto* watched = socket->watch(mysql_get_socket(mysql));
    const bool read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0 && watched;
    const bool write = (status & MYSQL_WAIT_WRITE) != 0 && watched;
    const bool timeout = (status & MYSQL_WAIT_TIMEOUT) != 0;
    const auto limit = std::chrono::milliseconds(timeout ? mysql_get_timeout_value_ms(mysql) : 0);
    std::vector<asio::awaitable<int>> waits;
    if (read) waits.push_back(ready_for(watched, asio::posix::descriptor_base::wait_read, MYSQL_WAIT_READ));
    if (write) {
      waits.push_back(ready_for(watched, asio::posix::descriptor_base::wait_write, MYSQL_WAIT_WRITE));
    }
    if (timeout || waits.empty()) waits.push_back(timed_out(limit));
    auto race = core::join_all(asio::make_strand(executor), std::move(waits), core::JoinPolicy::first);
    auto raced = co_await std::move(race);
    const std::size_t first = raced.order.front();
    if (raced.failures[first]) std::rethrow_exception(raced.failures[first]);
    co_return raced.results[first];
  }

  // Drives one non-blocking operation of the connector to its end. A caller that stops waiting
  // (its time-out passed) has the operation ended first, since the connector cannot be closed in
  // the middle of one (`abandon`), and then gets the cancellation, as from any wait; while a
  // statement runs in the server, the server is asked to end it first (`give_up`) and the
  // operation is driven on within the grace.
  template <class Start, class Continue>
  asio::awaitable<void> drive(Start start, Continue next) {
    int status = 0;
    {
      core::ConnectCheck::Guard guard(egress);
      status = start();
    }
    while (status != 0) {
      int ready = 0;
      if (given_up) {
        auto waiting = core::with_timeout(wait(status), left());
        auto waited = co_await std::move(waiting);
        if (!waited) {
          abandon(status, next);
          throw boost::system::system_error(asio::error::operation_aborted);
        }
        ready = *waited;
      } else {
        bool cancelled = false;
        try {
          auto waiting = wait(status);
          ready = co_await std::move(waiting);
        } catch (const boost::system::system_error& failure) {
          if (failure.code() != asio::error::operation_aborted) throw;
          cancelled = true;
        }
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancelled || state.cancelled() != asio::cancellation_type::none) {
          if (!running) {
            abandon(status, next);
            throw boost::system::system_error(asio::error::operation_aborted);
          }
          // The cancellation that came would end every wait from here on: they run past it.
          threw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
          co_await asio::this_coro::throw_if_cancelled(false);
          auto giving_up = give_up();
          co_await std::move(giving_up);
          continue;
        }
      }
      bound_blocking_io();
      core::ConnectCheck::Guard guard(egress);
      status = next(ready);
    }
  }

  std::chrono::steady_clock::duration left() const {
    return std::max(give_up_deadline - std::chrono::steady_clock::now(),
                    std::chrono::steady_clock::duration::zero());
  }

  // Asks the server to end the statement the session runs: KILL QUERY over a connection of its
  // own, opened as the session was (the egress policy's checks again), within the grace. The
  // session is never lent again: a late KILL would end whatever it ran next.
  asio::awaitable<void> give_up() {
    given_up = true;
    broken = true;
    give_up_deadline = std::chrono::steady_clock::now() + core::kGiveUpGrace;
    auto killing = core::with_timeout(kill_query(), left());
    co_await std::move(killing);
  }

  asio::awaitable<void> kill_query() {
    MysqlOptions sibling = options;
    sibling.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(left());
    auto connecting = MysqlConnection::connect(executor, std::move(sibling));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return;
    auto killing = (*connected)->simple("KILL QUERY " + std::to_string(thread_id));
    co_await std::move(killing);
  }

  // How a statement given up on ended: a server's error (the kill's or its own) left nothing of
  // it committed, and one that ended without error had completed; the driver's own failures, and
  // a statement still running at the end of the grace, leave it unknown.
  core::GivenUp given_up_outcome(const std::expected<void, std::string>& ended,
                                 bool threw) const {
    if (threw) return core::GivenUp::Unknown;
    if (ended) return core::GivenUp::Completed;
    const unsigned code = current ? mysql_stmt_errno(current) : mysql_errno(mysql);
    return code != 0 && code < 2000 ? core::GivenUp::Cancelled : core::GivenUp::Unknown;
  }

  // The connector reads and writes its TLS handshake with the socket blocking, on the thread
  // that drives it, where no wait of ours can end it: while the session is made, the socket's own
  // time-outs do. The socket exists once the connector first waits.
  void bound_blocking_io() {
    if (!connect_timeout) return;
    const int fd = mysql_get_socket(mysql);
    if (fd < 0 || fd == timed_socket) return;
    set_socket_timeouts(fd, *connect_timeout);
    timed_socket = fd;
  }

  // The session is made: a statement's reads and writes have no time-out.
  void lift_connect_timeouts() {
    connect_timeout.reset();
    if (timed_socket >= 0 && timed_socket == mysql_get_socket(mysql)) {
      set_socket_timeouts(timed_socket, std::chrono::milliseconds(0));
    }
    timed_socket = -1;
  }

  // Ends the operation the connector waits in: with the socket shut down, what it waited for
  // fails at once, and the session is broken. One that still does not end keeps the session
  // from ever being closed (a leak, not a close in the middle of an operation).
  template <class Continue>
  void abandon(int status, Continue& next) {
    broken = true;
    busy = true;
    if (const int fd = mysql_get_socket(mysql); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (int round = 0; status != 0 && round < kAbandonRounds; ++round) {
      core::ConnectCheck::Guard guard(egress);
      status = next(status);
    }
    stuck = status != 0;
  }

  asio::awaitable<std::expected<MYSQL_STMT*, std::string>> prepare(const std::string& sql) {
    if (auto* cached = statements.find(sql)) co_return *cached;
    MYSQL_STMT* statement = mysql_stmt_init(mysql);
    if (!statement) co_return std::unexpected(error());
    my_bool update_max = 1;
    mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    int failed = 0;
    auto preparing =
        drive([&] { return mysql_stmt_prepare_start(&failed, statement, sql.data(), sql.size()); },
              [&](int ready) { return mysql_stmt_prepare_cont(&failed, statement, ready); });
    co_await std::move(preparing);
    if (failed) {
      std::string reason = mysql_stmt_error(statement);
      mysql_stmt_close(statement);
      check_broken();
      co_return std::unexpected(std::move(reason));
    }
    if (auto evicted = statements.insert(sql, statement)) mysql_stmt_close(*evicted);
    co_return statement;
  }

  // A statement that failed on the connection (not for its own reasons) leaves it unusable.
  void check_broken() {
    const unsigned code = mysql_errno(mysql);
    if (code >= 2000 && code < 3000) broken = true;  // client-side errors: network, protocol
  }

  // Stores one result set and frees it; rows go to the sink when one is given.
  asio::awaitable<std::expected<void, std::string>> read_result(MYSQL_STMT* statement,
                                                                RowSink* sink) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(statement);
    if (!meta) co_return std::expected<void, std::string>{};
    struct FreeMeta {
      MYSQL_RES* r;
      ~FreeMeta() { mysql_free_result(r); }
    } free_meta{meta};
    int failed = 0;
    auto storing =
        drive([&] { return mysql_stmt_store_result_start(&failed, statement); },
              [&](int ready) { return mysql_stmt_store_result_cont(&failed, statement, ready); });
    co_await std::move(storing);
    if (failed) {
      std::string reason = mysql_stmt_error(statement);
      check_broken();
      co_return std::unexpected(std::move(reason));
    }
    if (sink) {
      const unsigned count = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      std::vector<Column> columns(count);
      std::vector<MYSQL_BIND> binds(count);
      std::vector<std::string_view> names;
      for (unsigned c = 0; c < count; ++c) {
        columns[c].name = lossy(std::string_view(fields[c].name, fields[c].name_length));
        columns[c].form = form_of(fields[c]);
        bind_column(columns[c], fields[c], binds[c]);
      }
      for (const auto& c : columns) names.emplace_back(c.name);
      sink->columns(names);
      if (count > 0 && mysql_stmt_bind_result(statement, binds.data())) {
        std::string reason = mysql_stmt_error(statement);
        mysql_stmt_free_result(statement);
        co_return std::unexpected(std::move(reason));
      }
      std::vector<json::value> cells(count);
      while (true) {
        const int rc = mysql_stmt_fetch(statement);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          std::string reason = mysql_stmt_error(statement);
          mysql_stmt_free_result(statement);
          co_return std::unexpected(std::move(reason));
        }
        cells.resize(count);
        for (unsigned c = 0; c < count; ++c) cells[c] = column_value(columns[c]);
        sink->row(cells);
      }
    }
    mysql_stmt_free_result(statement);
    co_return std::expected<void, std::string>{};
  }
};

MysqlConnection::MysqlConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MysqlConnection::~MysqlConnection() = default;

asio::awaitable<std::expected<std::unique_ptr<MysqlConnection>, std::string>>
MysqlConnection::connect(asio::any_io_executor executor, MysqlOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->executor = executor;
  impl->socket.emplace(executor);
  impl->mysql = mysql_init(nullptr);
  if (!impl->mysql) co_return std::unexpected(std::string("out of memory"));
  MYSQL* m = impl->mysql;
  // The connector runs its non-blocking operations on a stack of its own; a TLS handshake needs
  // far more than its 16 KiB default.
  std::size_t async_stack = kAsyncStackSize;
  mysql_options(m, MYSQL_OPT_NONBLOCK, &async_stack);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  apply_connect_timeout(m, options.connect_timeout);
  impl->connect_timeout = options.connect_timeout;
  if (options.require_ssl) {
    my_bool on = 1;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    // The process's TLS policy: the connector takes the versions as a list and the TLS 1.2
    // suites as its cipher; the TLS 1.3 suites and the groups come from OpenSSL's default.
    const std::string versions = std::string(tls::kMinVersion) + "," + tls::kMaxVersion;
    mysql_options(m, MARIADB_OPT_TLS_VERSION, versions.c_str());
    mysql_options(m, MYSQL_OPT_SSL_CIPHER, tls::kTls12Suites);
    if (options.verify_ca) {
      mysql_options(m, MYSQL_OPT_SSL_CA, kSystemCaBundle);
      my_bool verify = options.verify_identity ? 1 : 0;
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
  }
  std::string host = options.host;
  if (core::egress_checked(core::Reach::Run)) {
    // Without a user the connector logs in as the node's operating-system user.
    if (options.user.empty()) co_return std::unexpected(core::unnamed_user_refusal());
    // Port 0 would be the connector's default, which MYSQL_TCP_PORT sets.
    if (options.port == 0) options.port = 3306;
    auto checked = run_host(options);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    host = std::move(*checked);
    apply_run_options(m);
  }
  MYSQL* connected = nullptr;
  const char* db = options.database ? options.database->c_str() : nullptr;
  const char* unix_socket = options.socket ? options.socket->c_str() : nullptr;
  auto connecting = impl->drive(
      [&] {
        return mysql_real_connect_start(&connected, m, host.c_str(), options.user.c_str(),
                                        options.password.c_str(), db, options.port, unix_socket,
                                        CLIENT_MULTI_RESULTS);
      },
      [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
  co_await std::move(connecting);
  if (!connected) co_return std::unexpected(impl->egress.failure_text(impl->error()));
  // The connector goes on without TLS when the server offers none and certificates are not
  // checked; a connection that asked for TLS never carries a statement in the clear.
  if (options.require_ssl && mysql_get_ssl_cipher(m) == nullptr) {
    co_return std::unexpected(
        std::string("the server did not take TLS, which require_ssl asks for"));
  }
  impl->lift_connect_timeouts();
  impl->thread_id = mysql_thread_id(m);
  co_return std::unique_ptr<MysqlConnection>(new MysqlConnection(std::move(impl)));
}

asio::awaitable<std::expected<void, std::string>> MysqlConnection::query(
    const std::string& sql, const std::vector<json::value>& params, RowSink& sink) {
  impl_->busy = true;
  std::expected<void, std::string> outcome;
  std::exception_ptr failure;
  try {
    auto running = run_query(sql, params, sink);
    outcome = co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  impl_->running = false;
  if (impl_->given_up) {
    const core::GivenUp ended = impl_->given_up_outcome(outcome, failure != nullptr);
    impl_->current = nullptr;
    co_await asio::this_coro::throw_if_cancelled(impl_->threw_if_cancelled);
    throw core::StatementGivenUp(ended);
  }
  impl_->current = nullptr;
  if (failure) std::rethrow_exception(failure);
  impl_->busy = false;
  co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> MysqlConnection::run_query(
    const std::string& sql, const std::vector<json::value>& params, RowSink& sink) {
  auto preparing = impl_->prepare(sql);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  MYSQL_STMT* statement = *prepared;
  const unsigned long expected = mysql_stmt_param_count(statement);
  if (expected != params.size()) {
    co_return std::unexpected("the statement takes " + std::to_string(expected) +
                              " parameters but " + std::to_string(params.size()) + " were given");
  }
  std::vector<Param> storage(params.size());
  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) bind_param(params[i], storage[i], binds[i]);
  if (!params.empty() && mysql_stmt_bind_param(statement, binds.data())) {
    co_return std::unexpected(std::string(mysql_stmt_error(statement)));
  }
  // From its execution the statement runs in the server, until its last result is read.
  impl_->running = true;
  impl_->current = statement;
  int failed = 0;
  auto executing =
      impl_->drive([&] { return mysql_stmt_execute_start(&failed, statement); },
                   [&](int ready) { return mysql_stmt_execute_cont(&failed, statement, ready); });
  co_await std::move(executing);
  if (failed) {
    std::string reason = mysql_stmt_error(statement);
    impl_->check_broken();
    co_return std::unexpected(std::move(reason));
  }
  auto reading = impl_->read_result(statement, &sink);
  if (auto read = co_await std::move(reading); !read) co_return read;
  // Further result sets (a procedure's status) are read and dropped.
  while (mysql_stmt_more_results(statement)) {
    int next = 0;
    auto advancing = impl_->drive(
        [&] { return mysql_stmt_next_result_start(&next, statement); },
        [&](int ready) { return mysql_stmt_next_result_cont(&next, statement, ready); });
    co_await std::move(advancing);
    if (next != 0) {
      if (next > 0) {
        std::string reason = mysql_stmt_error(statement);
        impl_->check_broken();
        co_return std::unexpected(std::move(reason));
      }
      break;
    }
    auto draining = impl_->read_result(statement, nullptr);
    if (auto drained = co_await std::move(draining); !drained) co_return drained;
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> MysqlConnection::simple(std::string sql) {
  impl_->busy = true;
  auto running = run_simple(sql);
  auto outcome = co_await std::move(running);
  impl_->busy = false;
  co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> MysqlConnection::run_simple(
    const std::string& sql) {
  MYSQL* m = impl_->mysql;
  int failed = 0;
  auto querying =
      impl_->drive([&] { return mysql_real_query_start(&failed, m, sql.data(), sql.size()); },
                   [&](int ready) { return mysql_real_query_cont(&failed, m, ready); });
  co_await std::move(querying);
  if (failed) {
    impl_->check_broken();
    co_return std::unexpected(impl_->error());
  }
  do {
    MYSQL_RES* result = nullptr;
    auto storing =
        impl_->drive([&] { return mysql_store_result_start(&result, m); },
                     [&](int ready) { return mysql_store_result_cont(&result, m, ready); });
    co_await std::move(storing);
    if (result) {
      mysql_free_result(result);
    } else if (mysql_errno(m) != 0) {
      impl_->check_broken();
      co_return std::unexpected(impl_->error());
    }
    if (!mysql_more_results(m)) break;
    int next = 0;
    auto advancing =
        impl_->drive([&] { return mysql_next_result_start(&next, m); },
                     [&](int ready) { return mysql_next_result_cont(&next, m, ready); });
    co_await std::move(advancing);
    if (next > 0) co_return std::unexpected(impl_->error());
    if (next < 0) break;
  } while (true);
  co_return std::expected<void, std::string>{};
}

bool MysqlConnection::usable() {
  if (impl_->broken || impl_->busy || !impl_->mysql) return false;
  const int fd = mysql_get_socket(impl_->mysql);
  if (fd < 0) return false;
  // An idle session has nothing to read: readable means the server closed it or sent an error.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace corvane::databases
