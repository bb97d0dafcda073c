#include "postgres/pg_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <functional>

#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/borrowed_socket.hpp"
#include "core/egress.hpp"
#include "core/run_blocking.hpp"
#include "core/statement_given_up.hpp"
#include "core/timeout.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/node_environment.hpp"
#include "core/row_layout.hpp"
#include "core/tls_policy.hpp"
#include "core/unicode_text.hpp"
#include "postgres/pg_run_settings.hpp"
#include "postgres/pg_types.hpp"

namespace corvane::postgres {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// libpq's texts carry newlines and tab-indented notes; one line reads better inside our messages.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// libpq 15 words a few failures differently from the texts our hints look for.
std::string normalise_client_text(std::string text) {
  if (text.find("channel binding required") != std::string::npos &&
      text.find("did not use channel binding") == std::string::npos) {
    text += " (server did not use channel binding)";
  }
  if (text.find("timeout expired") != std::string::npos &&
      text.find("timed out") == std::string::npos) {
    text += " (connection timed out)";
  }
  return text;
}

PgError client_error(PGconn* conn) {
  PgError e;
  e.message = normalise_client_text(one_line(conn ? PQerrorMessage(conn) : "out of memory"));
  if (e.message.empty()) e.message = "connection closed";
  // libpq reports a failed connection or a broken session without a SQLSTATE.
  e.kind = classify_connect_text(e.message) == ConnectFailure::TimedOut ? PgFailureKind::Timeout
                                                                        : PgFailureKind::Unavailable;
  return e;
}

PgError result_error(const PGresult* r, PGconn* conn) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!state) return client_error(conn);
  PgError e;
  e.sqlstate = state;
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  e.message = primary ? primary : "";
  if (const char* d = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) e.detail = d;
  if (const char* h = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT)) e.hint = h;
  if (const char* c = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME)) e.constraint = c;
  e.kind = kind_of_sqlstate(state);
  return e;
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;


// Server notices ("table does not exist, skipping") go to the log instead of stderr.
void forward_notice(void*, const char* message) {
  log::bridge_record("corvane_core::pg", log::Level::Debug, one_line(message));
}

}  // namespace

struct PgConnection::Impl {
  PGconn* conn = nullptr;
  asio::any_io_executor executor;
  // Made when the connection starts, on its executor.
  std::optional<core::BorrowedSocket> socket;
  std::map<std::pair<std::string, std::vector<std::uint32_t>>, PgStatement> statements;
  std::map<std::uint32_t, PgColumnType> type_names;
  std::uint64_t next_statement = 0;
  // A statement whose caller stops waiting is cancelled in the server (PgConfig).
  bool cancels_given_up = false;
  // Set once a statement was given up: the session is never lent again, whatever it says.
  bool retired = false;
  // The command being read has had a result that failed it.
  bool command_failed = false;

  ~Impl() {
    socket.reset();  // the descriptor goes back to libpq before it closes it
    if (conn) PQfinish(conn);
  }

  asio::awaitable<bool> wait(asio::posix::descriptor_base::wait_type type) {
    auto waiting = socket->wait(PQsocket(conn), type);
    co_return co_await std::move(waiting);
  }

  asio::awaitable<std::expected<void, PgError>> flush() {
    while (true) {
      const int r = PQflush(conn);
      if (r == 0) co_return std::expected<void, PgError>{};
      if (r < 0) co_return std::unexpected(client_error(conn));
      auto waiting = wait(asio::posix::descriptor_base::wait_write);
      const bool writable = co_await std::move(waiting);
      if (!writable) co_return std::unexpected(client_error(conn));
      // The server may be waiting for us to read before it accepts more.
      if (!PQconsumeInput(conn)) co_return std::unexpected(client_error(conn));
    }
  }

  // Next result of the current command, or null at its end.
  asio::awaitable<std::expected<Result, PgError>> next_result() {
    while (PQisBusy(conn)) {
      auto waiting = wait(asio::posix::descriptor_base::wait_read);
      const bool readable = co_await std::move(waiting);
      if (!readable || !PQconsumeInput(conn)) co_return std::unexpected(client_error(conn));
    }
    co_return Result(PQgetResult(conn));
  }

  // Reads every result of the command; the first failure wins, the rest are drained.
  asio::awaitable<std::expected<void, PgError>> drain(
      std::function<void(const PGresult*)> on_result) {
    std::optional<PgError> failure;
    while (true) {
      auto step = next_result();
      auto r = co_await std::move(step);
      if (!r) co_return std::unexpected(r.error());
      if (!*r) break;
      const auto status = PQresultStatus(r->get());
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
          status == PGRES_NONFATAL_ERROR) {
        if (status != PGRES_NONFATAL_ERROR && !failure) failure = result_error(r->get(), conn);
        command_failed = command_failed || status != PGRES_NONFATAL_ERROR;
        continue;
      }
      if (!failure && on_result) on_result(r->get());
    }
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, PgError>{};
  }

  // The command just handed to libpq, sent and read to its end. A statement's caller that stops
  // waiting meanwhile (its time-out, a cancelled run) has it cancelled in the server when the
  // session does that (`give_up`), and the call ends in core::StatementGivenUp.
  asio::awaitable<std::expected<void, PgError>> finish(
      std::function<void(const PGresult*)> on_result, bool statement) {
    command_failed = false;
    const bool gives_up = statement && cancels_given_up;
    std::expected<void, PgError> done;
    bool gone = false;
    try {
      auto flushing = flush();
      done = co_await std::move(flushing);
      if (done) {
        auto draining = drain(std::move(on_result));
        done = co_await std::move(draining);
      }
    } catch (const boost::system::system_error& e) {
      // A cancellation that came between two waits is thrown by the next one.
      if (!gives_up || e.code() != asio::error::operation_aborted) throw;
      gone = true;
    }
    if (gives_up && !gone && !done) {
      const auto state = co_await asio::this_coro::cancellation_state;
      gone = state.cancelled() != asio::cancellation_type::none;
    }
    if (!gone) co_return done;
    // The cancellation that came would end every wait of the give-up: they run past it.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto giving_up = give_up();
    const core::GivenUp outcome = co_await std::move(giving_up);
    co_await asio::this_coro::throw_if_cancelled(throws);
    throw core::StatementGivenUp(outcome);
  }

  // How a statement its caller gave up on ended: what is left of it goes out (the server runs a
  // statement it has whole), the server is asked to cancel it, and its results are read to
  // their end, all within the grace. A server error, ours or its own, means nothing of the
  // statement was committed; results read to the end without one, that it completed.
  asio::awaitable<core::GivenUp> give_up() {
    retired = true;
    const auto deadline = std::chrono::steady_clock::now() + core::kGiveUpGrace;
    const auto left = [deadline] {
      return std::max(deadline - std::chrono::steady_clock::now(),
                      std::chrono::steady_clock::duration::zero());
    };
    try {
      auto flushing = core::with_timeout(flush(), left());
      auto flushed = co_await std::move(flushing);
      if (!flushed || !*flushed) co_return core::GivenUp::Unknown;
      auto requesting = request_cancel(left());
      co_await std::move(requesting);
      auto reading = core::with_timeout(drain(nullptr), left());
      auto rest = co_await std::move(reading);
      if (!rest) co_return core::GivenUp::Unknown;
      if (!*rest && !rest->error().sqlstate) co_return core::GivenUp::Unknown;
      co_return command_failed ? core::GivenUp::Cancelled : core::GivenUp::Completed;
    } catch (...) {
      co_return core::GivenUp::Unknown;
    }
  }

  // Sends the server's cancel request for the session's running statement. libpq sends it over
  // a connection of its own to the address the session is connected to (one the egress policy
  // let through), blocking, so it runs on the blocking pool; a request still unsent at the limit
  // goes on there, holding only its own copy of the session's key.
  asio::awaitable<void> request_cancel(std::chrono::steady_clock::duration limit) {
    PGcancel* raw = PQgetCancel(conn);
    if (!raw) co_return;
    std::shared_ptr<PGcancel> cancel(raw, PQfreeCancel);
    auto send = [cancel] {
      char reason[256];
      return PQcancel(cancel.get(), reason, sizeof reason) == 1;
    };
    auto sending = core::with_timeout(core::run_blocking(std::move(send)), limit);
    co_await std::move(sending);
  }

  asio::awaitable<std::expected<void, PgError>> run_simple(const std::string& sql,
                                                           bool statement) {
    if (!PQsendQuery(conn, sql.c_str())) co_return std::unexpected(client_error(conn));
    auto finishing = finish(nullptr, statement);
    co_return co_await std::move(finishing);
  }

  // Names and kinds of types outside the built-in set, looked up once per connection.
  asio::awaitable<std::expected<PgColumnType, PgError>> type_of(std::uint32_t type_oid) {
    if (auto it = type_names.find(type_oid); it != type_names.end()) co_return it->second;
    const std::string oid_text = std::to_string(type_oid);
    const char* values[] = {oid_text.c_str()};
    if (!PQsendQueryParams(conn,
                           "SELECT typname::text, typtype::text FROM pg_catalog.pg_type "
                           "WHERE oid = $1::oid",
                           1, nullptr, values, nullptr, nullptr, 0)) {
      co_return std::unexpected(client_error(conn));
    }
    auto flushing = flush();
    if (auto f = co_await std::move(flushing); !f) co_return std::unexpected(f.error());
    PgColumnType type{type_oid, {}, false};
    auto draining = drain([&](const PGresult* r) {
      if (PQntuples(r) == 1) {
        type.name = PQgetvalue(r, 0, 0);
        type.is_enum = std::string_view(PQgetvalue(r, 0, 1)) == "e";
      }
    });
    auto done = co_await std::move(draining);
    if (!done) co_return std::unexpected(done.error());
    type_names.emplace(type_oid, type);
    co_return type;
  }
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), created_(std::chrono::steady_clock::now()) {}

PgConnection::~PgConnection() = default;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// The libpq settings of a connection: the configuration's, then the engine's own.
std::expected<Settings, PgError> connection_settings(const PgConfig& config) {
  Settings settings;
  bool keepalives = false, keepalives_idle = false;
  for (const auto& [key, value] : config.options) {
    // Keys this client library predates: the default negotiation and host order are its own.
    if (key == "sslnegotiation") {
      if (value == "direct") {
        return std::unexpected(PgError{
            .message = "sslnegotiation=direct is not supported by this PostgreSQL client"});
      }
      continue;
    }
    if (key == "load_balance_hosts") continue;
    keepalives = keepalives || key == "keepalives";
    keepalives_idle = keepalives_idle || key == "keepalives_idle";
    settings.emplace_back(key, value);
  }
  if (!keepalives) settings.emplace_back("keepalives", "1");
  if (!keepalives_idle) settings.emplace_back("keepalives_idle", "7200");
  // libpq names no suites or groups: those come from the process's TLS policy, OpenSSL's
  // default for every context (core/tls_policy.hpp).
  settings.emplace_back("ssl_min_protocol_version", tls::kMinVersion);
  // Any server certificate is accepted and no client certificate is sent: libpq would otherwise
  // pick up ~/.postgresql/root.crt (turning "require" into a chain check) and postgresql.crt.
  // A path that cannot exist makes it skip both.
  settings.emplace_back("sslrootcert", "/nonexistent/corvane-accept-any-server-cert");
  settings.emplace_back("sslcert", "/nonexistent/corvane-no-client-cert");
  settings.emplace_back("sslkey", "/nonexistent/corvane-no-client-key");
  return settings;
}

// A libpq options text of `-c setting=value` words, spaces and backslashes escaped.
std::string server_setting_option(std::string_view setting, std::string_view value) {
  std::string out = " -c " + std::string(setting) + "=";
  for (char c : value) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The node's own connections keep what the node's environment says of them: the libpq variables
// taken out of the environment where runs' connections are checked (core/node_environment.hpp)
// are given back to them as settings.
void give_back_node_settings(Settings& settings) {
  const auto find = [&](std::string_view key) {
    return std::find_if(settings.begin(), settings.end(),
                        [&](const auto& setting) { return setting.first == key; });
  };
  if (auto service = core::withheld("PGSERVICE"); service && find("service") == settings.end()) {
    settings.emplace_back("service", *service);
  }
  std::string options;
  for (const auto& [variable, setting] : {std::pair{"PGDATESTYLE", "datestyle"},
                                          std::pair{"PGTZ", "timezone"},
                                          std::pair{"PGGEQO", "geqo"}}) {
    // libpq sends none for "default".
    auto value = core::withheld(variable);
    if (value && text::ascii_lower(*value) != "default")
      options += server_setting_option(setting, *value);
  }
  if (options.empty()) return;
  if (auto given = find("options"); given != settings.end()) {
    given->second += options;
  } else {
    settings.emplace_back("options", options.substr(1));
  }
}

// Starts the connection. A run's connection under the egress policy goes by a connection string,
// the one form in which libpq takes an empty value as given instead of looking further for one;
// resolving its hosts blocks here as libpq's own start would.
std::expected<PGconn*, PgError> start_connection(const PgConfig& config,
                                                 const Settings& settings) {
  if (core::egress_checked(config.reach)) {
    auto conninfo = run_conninfo(settings);
    if (!conninfo) return std::unexpected(PgError{.message = std::move(conninfo.error())});
    return PQconnectStart(conninfo->c_str());
  }
  Settings own = settings;
  if (config.reach == core::Reach::Node) give_back_node_settings(own);
  std::vector<const char*> k, v;
  for (const auto& [key, value] : own) {
    k.push_back(key.c_str());
    v.push_back(value.c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  return PQconnectStartParams(k.data(), v.data(), 0);
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<PgConnection>, PgError>> PgConnection::connect(
    asio::any_io_executor executor, const PgConfig& config) {
  auto settings = connection_settings(config);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->socket.emplace(executor);
  impl->cancels_given_up = config.cancels_given_up;
  auto started = start_connection(config, *settings);
  if (!started) co_return std::unexpected(std::move(started.error()));
  impl->conn = *started;
  if (!impl->conn || PQstatus(impl->conn) == CONNECTION_BAD) {
    co_return std::unexpected(client_error(impl->conn));
  }
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) co_return std::unexpected(client_error(impl->conn));
    const auto type = poll == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                    : asio::posix::descriptor_base::wait_write;
    // libpq may close and reopen its socket between polls (next host, retry without TLS), and
    // the new one can reuse the old number: register it afresh every time.
    impl->socket->drop();
    auto waiting = impl->wait(type);
    const bool ready = co_await std::move(waiting);
    if (!ready) co_return std::unexpected(client_error(impl->conn));
    poll = PQconnectPoll(impl->conn);
  }
  PQsetNoticeProcessor(impl->conn, &forward_notice, nullptr);
  if (PQsetnonblocking(impl->conn, 1) != 0) co_return std::unexpected(client_error(impl->conn));
  co_return std::unique_ptr<PgConnection>(new PgConnection(std::move(impl)));
}

asio::awaitable<std::expected<void, PgError>> PgConnection::simple_query(std::string sql,
                                                                        bool statement) {
  auto running = impl_->run_simple(sql, statement);
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<const PgStatement*, PgError>> PgConnection::prepare(
    std::string sql, std::vector<std::uint32_t> types) {
  auto key = std::make_pair(sql, types);
  if (auto it = impl_->statements.find(key); it != impl_->statements.end()) {
    co_return &it->second;
  }
  PGconn* conn = impl_->conn;
  PgStatement st;
  st.name = "corvane_s" + std::to_string(impl_->next_statement++);
  if (!PQsendPrepare(conn, st.name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                     types.empty() ? nullptr : reinterpret_cast<const Oid*>(types.data()))) {
    co_return std::unexpected(client_error(conn));
  }
  auto flushing = impl_->flush();
  if (auto f = co_await std::move(flushing); !f) co_return std::unexpected(f.error());
  auto draining = impl_->drain(nullptr);
  if (auto d = co_await std::move(draining); !d) co_return std::unexpected(d.error());
  if (!PQsendDescribePrepared(conn, st.name.c_str())) {
    co_return std::unexpected(client_error(conn));
  }
  auto flushing2 = impl_->flush();
  if (auto f = co_await std::move(flushing2); !f) co_return std::unexpected(f.error());
  std::vector<std::uint32_t> param_oids;
  std::vector<std::pair<std::string, std::uint32_t>> column_oids;
  auto describing = impl_->drain([&](const PGresult* r) {
    for (int i = 0; i < PQnparams(r); ++i) param_oids.push_back(PQparamtype(r, i));
    for (int i = 0; i < PQnfields(r); ++i) column_oids.emplace_back(PQfname(r, i), PQftype(r, i));
  });
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(described.error());
  for (auto o : param_oids) {
    PgParamType t{o, {}};
    if (o >= 16384) {  // user-defined types, pgvector among them
      auto lookup = impl_->type_of(o);
      auto named = co_await std::move(lookup);
      if (!named) co_return std::unexpected(named.error());
      t.name = named->name;
    }
    st.params.push_back(std::move(t));
  }
  for (auto& [name, o] : column_oids) {
    PgColumnType t{o, {}, false};
    if (o >= 16384) {
      auto lookup = impl_->type_of(o);
      auto named = co_await std::move(lookup);
      if (!named) co_return std::unexpected(named.error());
      t = *named;
    }
    st.columns.emplace_back(std::move(name), std::move(t));
  }
  auto [it, inserted] = impl_->statements.emplace(std::move(key), std::move(st));
  (void)inserted;
  co_return &it->second;
}

std::expected<void, PgError> PgConnection::send_prepared(const PgStatement& statement,
                                                        const std::vector<json::value>& params,
                                                        std::size_t text_from) {
  PGconn* conn = impl_->conn;
  if (params.size() != statement.params.size()) {
    return std::unexpected(PgError{
        .message = "expected " + std::to_string(statement.params.size()) +
                   " parameters but got " + std::to_string(params.size())});
  }
  std::vector<std::string> buffers(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& type = statement.params[i];
    PgParamWritten written = PgParamWritten::Value;
    if (i >= text_from) {
      // The server reads the text by the parameter's type, as it would a literal.
      formats[i] = 0;
      if (params[i].is_null()) written = PgParamWritten::Null;
      else if (params[i].is_string()) buffers[i] = params[i].get_string();
      else ::corvane::json::append_text(buffers[i], params[i]);
    } else {
      auto encoded = json_to_pg_param(params[i], type, buffers[i]);
      if (!encoded) {
        return std::unexpected(PgError{
            .message = "error serializing parameter " + std::to_string(i) + ": " + encoded.error(),
            .causes = {encoded.error()}});
      }
      written = *encoded;
      formats[i] = static_cast<int>(pg_param_format(type));
    }
    if (buffers[i].size() > static_cast<std::size_t>(INT32_MAX)) {
      return std::unexpected(PgError{.message = "value too large to transmit"});
    }
    lengths[i] = static_cast<int>(buffers[i].size());
    values[i] = written == PgParamWritten::Null ? nullptr : buffers[i].data();
    if (formats[i] == 0 && values[i]) values[i] = buffers[i].c_str();  // text values end in NUL
  }
  // libpq copies the values into its output buffer: they may go once the call returns.
  if (!PQsendQueryPrepared(conn, statement.name.c_str(), static_cast<int>(params.size()),
                           values.data(), lengths.data(), formats.data(), 1)) {
    return std::unexpected(client_error(conn));
  }
  return {};
}

namespace {

const PgColumnType& column_type(const PgStatement& statement, const PGresult* r, int c,
                                PgColumnType& scratch) {
  if (c < static_cast<int>(statement.columns.size())) return statement.columns[c].second;
  scratch = PgColumnType{PQftype(r, c), {}, false};
  return scratch;
}

PgBytes cell_bytes(const PGresult* r, int row, int c) {
  if (PQgetisnull(r, row, c)) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, c)),
                                       static_cast<std::size_t>(PQgetlength(r, row, c)));
}

std::vector<std::string_view> column_names(const PGresult* r) {
  std::vector<std::string_view> names;
  for (int c = 0; c < PQnfields(r); ++c) names.emplace_back(PQfname(r, c));
  return names;
}

}  // namespace

asio::awaitable<std::expected<json::array, PgError>> PgConnection::execute(
    const PgStatement& statement, const std::vector<json::value>& params, bool collect,
    std::size_t text_from) {
  if (auto sent = send_prepared(statement, params, text_from); !sent) {
    co_return std::unexpected(sent.error());
  }
  json::array rows;
  auto reading = impl_->finish([&](const PGresult* r) {
    if (!collect || PQresultStatus(r) != PGRES_TUPLES_OK) return;
    const auto layout = ::corvane::json::row_layout(column_names(r));
    PgColumnType scratch;
    for (int row = 0; row < PQntuples(r); ++row) {
      json::object obj;
      obj.reserve(layout.size());
      for (const auto& m : layout) {
        const int c = static_cast<int>(m.value_column);
        obj.emplace(PQfname(r, static_cast<int>(m.name_column)),
                    pg_value_to_json(column_type(statement, r, c, scratch), cell_bytes(r, row, c)));
      }
      rows.emplace_back(std::move(obj));
    }
  }, true);
  auto done = co_await std::move(reading);
  if (!done) co_return std::unexpected(done.error());
  co_return rows;
}

asio::awaitable<std::expected<std::string, PgError>> PgConnection::execute_text(
    const PgStatement& statement, const std::vector<json::value>& params, std::size_t text_from) {
  if (auto sent = send_prepared(statement, params, text_from); !sent) {
    co_return std::unexpected(sent.error());
  }
  std::string out;
  bool first_row = true;
  auto reading = impl_->finish([&](const PGresult* r) {
    if (PQresultStatus(r) != PGRES_TUPLES_OK) return;
    const int rows = PQntuples(r);
    out.reserve(out.size() + static_cast<std::size_t>(rows) * 48 + 64);
    const auto layout = ::corvane::json::row_layout(column_names(r));
    PgColumnType scratch;
    for (int row = 0; row < rows; ++row) {
      out += first_row ? '[' : ',';
      first_row = false;
      out += '{';
      bool first_member = true;
      for (const auto& m : layout) {
        if (!first_member) out += ',';
        first_member = false;
        const int c = static_cast<int>(m.value_column);
        ::corvane::json::append_quoted(out, PQfname(r, static_cast<int>(m.name_column)));
        out += ':';
        ::corvane::json::append_text(
            out, pg_value_to_json(column_type(statement, r, c, scratch), cell_bytes(r, row, c)));
      }
      out += '}';
    }
  }, true);
  auto done = co_await std::move(reading);
  if (!done) co_return std::unexpected(done.error());
  out += first_row ? "[]" : "]";
  co_return out;
}

void PgConnection::use_on(asio::any_io_executor executor) {
  if (impl_->executor == executor) return;
  impl_->socket.reset();  // leaves the old reactor; the descriptor stays libpq's
  impl_->socket.emplace(executor);
  impl_->executor = std::move(executor);
}

bool PgConnection::used_on(const asio::any_io_executor& executor) const {
  return impl_->executor == executor;
}

bool PgConnection::is_open() {
  PGconn* conn = impl_->conn;
  if (impl_->retired || !conn || PQstatus(conn) != CONNECTION_OK) return false;
  const int fd = PQsocket(conn);
  if (fd < 0) return false;
  // An idle session hears from the server only when something happened to it: a server ending
  // it (a restart, pg_terminate_backend) sends its reason and then closes, and the two may be
  // read apart, the reason alone reading as a mere notice. A session with anything waiting is
  // not lent again; the pool opens a fresh one.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return false;
  return PQtransactionStatus(conn) == PQTRANS_IDLE;
}

}  // namespace corvane::postgres
