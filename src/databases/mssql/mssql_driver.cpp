#include "databases/mssql/mssql_driver.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sybdb.h>
#include <sybfront.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "config/types/database.hpp"
#include "core/byte_encoding.hpp"
#include "core/connect_limit.hpp"
#include "core/connection_pool.hpp"
#include "core/egress.hpp"
#include "core/egress_connect.hpp"
#include "core/file_text.hpp"
#include "core/unique_fd.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/run_blocking.hpp"
#include "core/unicode_text.hpp"
#include "databases/blocking_failure.hpp"
#include "databases/blocking_statement.hpp"
#include "databases/mssql/mssql_config.hpp"
#include "databases/mssql/mssql_values.hpp"
#include "postgres/egress_addresses.hpp"
#include "postgres/pool_settings.hpp"

namespace corvane::databases {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = "corvane_databases";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// FreeTDS takes TLS settings (the CA file above all, without which it checks no certificate)
// only from its configuration file. The process points FREETDSCONF at a private file before any
// thread starts: a file in memory only, at a descriptor the process keeps (/proc/self/fd/N), so
// that nothing of it is left on disk however the process ends. Each distinct set of client
// settings becomes one section of it.
class FreetdsConf {
 public:
  static FreetdsConf& instance() {
    static FreetdsConf conf;
    return conf;
  }

  // The section for the settings, written to the file on first use. FreeTDS gives up a login
  // (the connect, TLS, the login itself) after `connect_seconds`, when given.
  std::expected<std::string, std::string> section_for(const MssqlConfig& config,
                                                      std::optional<long long> connect_seconds) {
    if (fd_ < 0) return std::unexpected(std::string("no private FreeTDS configuration file"));
    std::string body;
    body += "\thost = " + mssql_host(config) + "\n";
    if (connect_seconds) body += "\tconnect timeout = " + std::to_string(*connect_seconds) + "\n";
    body += "\tport = " + std::to_string(mssql_port(config)) + "\n";
    body += "\ttds version = 7.4\n\tclient charset = UTF-8\n";
    // The TLS policy as far as FreeTDS over GnuTLS takes one: no TLS 1.0. Its suites and groups
    // are GnuTLS's own and cannot be set.
    body += "\tenable tls v1 = no\n";
    switch (config.encryption) {
      case MssqlEncryption::Required:
        body += "\tencryption = require\n";
        break;
      case MssqlEncryption::Off:
        body += "\tencryption = request\n";
        break;
      case MssqlEncryption::NotSupported:
        body += "\tencryption = off\n";
        break;
    }
    switch (config.trust.kind) {
      case MssqlTrust::Kind::Validate:
        body += std::string("\tca file = ") + kSystemCaBundle +
                "\n\tcheck certificate hostname = yes\n";
        break;
      case MssqlTrust::Kind::CaFile:
        body += "\tca file = " + config.trust.ca_file + "\n\tcheck certificate hostname = yes\n";
        break;
      case MssqlTrust::Kind::TrustAll:
        body += "\tcheck certificate hostname = no\n";
        break;
    }
    if (body.find_first_of("\r#;[]", 0) != std::string::npos) {
      return std::unexpected(
          std::string("the host or CA file holds a character FreeTDS cannot take"));
    }
    std::lock_guard lock(mutex_);
    if (auto it = sections_.find(body); it != sections_.end()) return it->second;
    const std::string name = "corvane_mssql_" + std::to_string(sections_.size() + 1);
    sections_.emplace(body, name);
    std::string text;
    for (const auto& [settings, section] : sections_) text += "[" + section + "]\n" + settings;
    // Readers open the file afresh for each login: a new file written whole takes the place of
    // the old one at its descriptor in one step, and a login reading the old one reads it whole.
    auto next = files::memory_file("freetds.conf", text);
    if (!next) return std::unexpected("cannot write the FreeTDS configuration: " + next.error());
    const core::UniqueFd written(*next);
    if (::dup3(written.get(), fd_, O_CLOEXEC) < 0) {
      return std::unexpected("cannot write the FreeTDS configuration: " +
                             files::os_error_text(errno));
    }
    return name;
  }

  // Where FreeTDS finds the file; empty without one.
  std::string path() const { return fd_ < 0 ? std::string() : files::descriptor_path(fd_); }

 private:
  FreetdsConf() : fd_(files::memory_file("freetds.conf", "").value_or(-1)) {}

  std::mutex mutex_;
  // Never closed: FREETDSCONF names it for the life of the process.
  int fd_ = -1;
  std::map<std::string, std::string> sections_;
};

// Before main: the variable is set while the process has one thread.
const bool freetds_conf_set = [] {
  const std::string path = FreetdsConf::instance().path();
  if (!path.empty()) ::setenv("FREETDSCONF", path.c_str(), 1);
  return true;
}();

bool interrupting(DBPROCESS* process);

// The messages of the operation running on this thread: db-lib reports through process-wide
// handlers, and every operation of a client runs whole on one blocking thread.
struct Messages {
  std::string server;  // the first error the server sent
  std::string client;  // the first error of the client library
};
thread_local Messages* current_messages = nullptr;

int on_error(DBPROCESS* process, int, int number, int, char* text, char* os_text) {
  // The wait FreeTDS gives up for an interrupt (`MssqlClient::interrupt`) is a time-out: on
  // INT_TIMEOUT it sends the server the cancel and reads on, until the server confirms it.
  if (number == SYBETIME && interrupting(process)) return INT_TIMEOUT;
  if (current_messages && current_messages->client.empty()) {
    current_messages->client = text ? text : "client error";
    if (os_text && *os_text && std::strcmp(os_text, "Success") != 0) {
      current_messages->client += std::string(" (") + os_text + ")";
    }
  }
  return INT_CANCEL;
}

int on_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  // Severity 10 and below are information ("Changed database context").
  if (severity > 10 && current_messages && current_messages->server.empty()) {
    current_messages->server = text ? text : "error " + std::to_string(number);
  }
  return 0;
}

void init_dblib() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dbsetversion(DBVERSION_100);
    dberrhandle(on_error);
    dbmsghandle(on_message);
  });
}

class MessageScope {
 public:
  MessageScope() : previous_(current_messages) { current_messages = &messages_; }
  ~MessageScope() { current_messages = previous_; }
  // Whether the server sent an error: in a batch a failed statement may leave the others to run
  // and their results to arrive as if nothing failed.
  bool server_failed() const { return !messages_.server.empty(); }
  // The server's error when it sent one, else the client's, else the fallback.
  std::string text(std::string_view fallback, std::string_view section,
                   std::string_view address) const {
    std::string out = !messages_.server.empty()   ? messages_.server
                      : !messages_.client.empty() ? messages_.client
                                                  : std::string(fallback);
    // The client names the server by its configuration section; the address says more.
    if (!section.empty()) {
      for (auto at = out.find(section); at != std::string::npos;
           at = out.find(section, at + address.size())) {
        out.replace(at, section.size(), address);
      }
    }
    return out;
  }

 private:
  Messages messages_;
  Messages* previous_;
};

// A run's server under the egress policy: logged in to as a user the entry names (FreeTDS logs
// in without one with the node's Kerberos tickets) and reached at an address that was checked;
// the settings to connect with.
std::expected<MssqlConfig, std::string> check_run_server(MssqlConfig config) {
  if (!config.user || config.user->empty()) {
    return std::unexpected(std::string(
        "the entry names no user: without one the client would log in with the node's Kerberos "
        "credentials, which a run on this node never uses (CORVANE__EGRESS)"));
  }
  const std::string host = mssql_host(config);
  if (host.starts_with('/')) {
    return std::unexpected(*core::unix_socket_refusal(host, core::Reach::Run));
  }
  auto addresses = postgres::reachable_addresses(host, mssql_port(config), core::Reach::Run);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  // The certificate is checked against the host the section names, so with that check on a name
  // stays a name: FreeTDS resolves it a second time, and what it connects to is checked then
  // (MssqlClient::open). Otherwise the section names the first address that may be reached.
  const bool checks_name = config.encryption != MssqlEncryption::NotSupported &&
                           config.trust.kind != MssqlTrust::Kind::TrustAll;
  if (!checks_name) config.host = addresses->front();
  return config;
}

}  // namespace

// One logged-in client. Every call blocks: they run on the blocking pool only.
class MssqlClient {
 public:
  static std::expected<std::unique_ptr<MssqlClient>, std::string> open(const MssqlConfig& config,
                                                                       const std::string& section) {
    init_dblib();
    MessageScope scope;
    const std::string address = mssql_host(config) + ":" + std::to_string(mssql_port(config));
    LOGINREC* login = dblogin();
    if (!login) return std::unexpected(std::string("out of memory"));
    if (config.user) DBSETLUSER(login, config.user->c_str());
    if (config.password) DBSETLPWD(login, config.password->c_str());
    DBSETLAPP(login, config.application_name ? config.application_name->c_str() : "corvane");
    if (config.database) DBSETLDBNAME(login, config.database->c_str());
    DBSETLCHARSET(login, "UTF-8");
    // Character parameters go as UTF-16 (nvarchar), so no character is lost to a code page.
    DBSETLUTF16(login, 1);
    if (config.read_only) DBSETLREADONLY(login, 1);
    dbsetlversion(login, DBVERSION_74);
    // FreeTDS resolves the section's host itself and follows a server's routing to another
    // address on its own: under the egress policy each address it connects to is checked first.
    core::ConnectCheck check(core::Reach::Run);
    DBPROCESS* process = nullptr;
    {
      core::ConnectCheck::Guard guard(check);
      process = dbopen(login, section.c_str());
    }
    dbloginfree(login);
    if (!process) {
      return std::unexpected(check.failure_text(scope.text("the login failed", section, address)));
    }
    return std::unique_ptr<MssqlClient>(new MssqlClient(process, section, address));
  }

  ~MssqlClient() { dbclose(process_); }
  MssqlClient(const MssqlClient&) = delete;
  MssqlClient& operator=(const MssqlClient&) = delete;

  bool dead() const { return dbdead(process_) != 0; }

  // From any thread, while a request runs: FreeTDS, which looks for an interrupt once a second
  // while it waits for the server, sends the server the cancel (an attention) and reads the
  // request to its end, the server's confirmation of the cancel included.
  void interrupt() { interrupt_wanted_ = true; }

  // How the last request ended, should its caller have given up on it: completed; cancelled by
  // the server before anything of it came back; or anything else, which may have committed a
  // part (a batch's statements commit one by one).
  core::GivenUp ending(bool completed) const {
    if (completed) return core::GivenUp::Completed;
    return interrupted_ && !answered_ && !dead() ? core::GivenUp::Cancelled
                                                 : core::GivenUp::Unknown;
  }

  // The interrupt FreeTDS looks for: one, the first time it looks after `interrupt`.
  static int check_interrupt(void* process) {
    auto* self = reinterpret_cast<MssqlClient*>(dbgetuserdata(static_cast<DBPROCESS*>(process)));
    if (!self || !self->interrupt_wanted_.exchange(false)) return FALSE;
    self->interrupted_ = true;
    return TRUE;
  }
  static int handle_interrupt(void*) { return INT_CANCEL; }
  bool interrupted() const { return interrupted_; }

  // A simple batch whose results are read and dropped.
  std::expected<void, std::string> check(const char* sql) {
    MessageScope scope;
    busy_ = true;
    if (dbcmd(process_, sql) == FAIL || dbsqlexec(process_) == FAIL) return failure(scope);
    RETCODE rc;
    while ((rc = dbresults(process_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return failure(scope);
      while (dbnextrow(process_) != NO_MORE_ROWS) {
      }
    }
    busy_ = false;
    return {};
  }

  // sp_executesql with @P1, @P2... typed by their JSON values; the rows of every result set.
  std::expected<void, std::string> execute(const std::string& sql,
                                           const std::vector<json::value>& params, RowSink& sink) {
    MessageScope scope;
    busy_ = true;
    answered_ = false;
    std::vector<MssqlParam> bound;
    bound.reserve(params.size());
    std::string declarations;
    // db-lib sends a value of length 0 as NULL: an empty text goes as NULL and the statement
    // sets it first (a fixed prefix; the value never becomes statement text).
    std::string empty_texts;
    for (std::size_t i = 0; i < params.size(); ++i) {
      bound.push_back(mssql_param_from_json(params[i]));
      const std::string name = "@P" + std::to_string(i + 1);
      if (i) declarations += ',';
      declarations += name + " " + bound.back().declaration;
      if (!bound.back().is_null && bound.back().bytes.empty() && params[i].is_string()) {
        bound.back().is_null = true;
        empty_texts += "SET " + name + "=N'';";
      }
    }
    // db-lib keeps pointers to the names and values until the call is sent: they live here.
    const std::string statement = empty_texts + sql;
    std::vector<std::string> names;
    names.reserve(bound.size());
    if (dbrpcinit(process_, "sp_executesql", 0) == FAIL || !send_text("@stmt", statement) ||
        (!params.empty() && !send_text("@params", declarations))) {
      return failure(scope);
    }
    for (std::size_t i = 0; i < bound.size(); ++i) {
      const std::string& name = names.emplace_back("@P" + std::to_string(i + 1));
      auto& p = bound[i];
      BYTE* value = p.is_null ? nullptr : reinterpret_cast<BYTE*>(p.bytes.data());
      if (dbrpcparam(process_, name.c_str(), 0, p.type, -1,
                     p.is_null ? 0 : static_cast<DBINT>(p.bytes.size()), value) == FAIL) {
        return failure(scope);
      }
    }
    if (dbrpcsend(process_) == FAIL || dbsqlok(process_) == FAIL) return failure(scope);
    answered_ = true;
    RETCODE rc;
    while ((rc = dbresults(process_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return failure(scope);
      const int columns = dbnumcols(process_);
      if (columns <= 0) continue;
      std::vector<std::string> names;
      std::vector<std::string_view> views;
      for (int c = 1; c <= columns; ++c) {
        const char* name = dbcolname(process_, c);
        names.emplace_back(text::utf8_lossy(name ? name : ""));
      }
      for (const auto& n : names) views.emplace_back(n);
      sink.columns(views);
      std::vector<json::value> cells;
      STATUS row;
      while ((row = dbnextrow(process_)) != NO_MORE_ROWS) {
        if (row == FAIL) return failure(scope);
        cells.clear();
        for (int c = 1; c <= columns; ++c) {
          const BYTE* data = dbdata(process_, c);
          const DBINT length = dbdatlen(process_, c);
          MssqlCell cell{dbcoltype(process_, c), data, data ? static_cast<std::size_t>(length) : 0,
                         data == nullptr};
          if (cell.type == SYBDECIMAL || cell.type == SYBNUMERIC) {
            DBTYPEINFO* info = dbcoltypeinfo(process_, c);
            cell.scale = info ? info->scale : 0;
          }
          cells.push_back(mssql_column_to_json(cell));
        }
        sink.row(cells);
      }
    }
    if (scope.server_failed()) return failure(scope);
    busy_ = false;
    return {};
  }

  // A client whose request was interrupted, or is about to be, is not lent again.
  bool usable() const { return !busy_ && !dead() && !interrupted_ && !interrupt_wanted_; }

 private:
  MssqlClient(DBPROCESS* process, std::string section, std::string address)
      : process_(process), section_(std::move(section)), address_(std::move(address)) {
    dbsetuserdata(process_, reinterpret_cast<BYTE*>(this));
    dbsetinterrupt(process_, &MssqlClient::check_interrupt, &MssqlClient::handle_interrupt);
  }

  bool send_text(const char* name, const std::string& text) {
    // Texts go as nvarchar, so characters outside the server's code page survive.
    return dbrpcparam(process_, name, 0, SYBVARCHAR, -1, static_cast<DBINT>(text.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))) != FAIL;
  }

  std::unexpected<std::string> failure(const MessageScope& scope) {
    // Whatever is left of the exchange is read off, so the client can serve the next call.
    if (!dead()) {
      dbcancel(process_);
      busy_ = false;
    }
    return std::unexpected(scope.text("the request failed", section_, address_));
  }

  DBPROCESS* process_;
  std::string section_;
  std::string address_;
  bool busy_ = false;
  std::atomic<bool> interrupt_wanted_{false};
  // Of the request's own thread: its interrupt was taken, and something of it came back.
  bool interrupted_ = false;
  bool answered_ = false;
};

namespace {

bool interrupting(DBPROCESS* process) {
  const auto* client = reinterpret_cast<const MssqlClient*>(dbgetuserdata(process));
  return client && client->interrupted();
}

}  // namespace

// The pool's element: the client is shared with the blocking task that uses it, so a caller that
// stops waiting never takes the client away from a running call.
struct MssqlHandle {
  std::shared_ptr<MssqlClient> client;
};
using MssqlClients = core::ConnectionPool<MssqlHandle>;

namespace detail {

struct MssqlPoolState {
  std::shared_ptr<MssqlClients> clients;
};

}  // namespace detail

asio::awaitable<std::expected<MssqlPool, std::string>> build_mssql_pool(
    config::Database db, RunMode, std::optional<std::chrono::milliseconds> connect_limit) {
  const core::ConnectLimit limit(connect_limit);
  auto config = db.conn_string ? mssql_config_from_conn_string(*db.conn_string)
                               : mssql_config_from_fields(db);
  if (!config) co_return std::unexpected(std::move(config.error()));
  if (config->integrated_security) {
    co_return std::unexpected(
        std::string("integrated security (an operating-system login) is not available: give a user "
                    "and password"));
  }
  if (core::egress_checked(core::Reach::Run)) {
    // Resolving blocks: on the blocking pool, as every other step of this client.
    auto checking = core::run_blocking([c = *config] { return check_run_server(c); });
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(blocking_failure(checked.error()));
    if (!*checked) co_return std::unexpected(std::move(checked->error()));
    config = std::move(**checked);
  }
  // FreeTDS counts whole seconds: the limit rounded up, so that a login is never given up early.
  std::optional<long long> connect_seconds;
  if (connect_limit) {
    connect_seconds = std::max<long long>(1, (connect_limit->count() + 999) / 1000);
  }
  auto section = FreetdsConf::instance().section_for(*config, connect_seconds);
  if (!section) co_return std::unexpected("mssql pool build failed: " + section.error());
  if (config->encryption == MssqlEncryption::NotSupported) {
    CORVANE_WARN(kTarget,
                 "SQL Server connection without encryption (danger_plaintext): the login, password "
                 "included, travels in clear",
                 {"host", mssql_host(*config)});
  }
  const auto settings = postgres::pool_settings_from_database(db, 5);

  core::PoolHooks<MssqlHandle> hooks;
  hooks.open = [config = *config, section = *section]()
      -> asio::awaitable<std::expected<std::unique_ptr<MssqlHandle>, std::string>> {
    auto job = [config, section]() -> std::expected<std::unique_ptr<MssqlHandle>, std::string> {
      auto client = MssqlClient::open(config, section);
      if (!client) return std::unexpected(std::move(client.error()));
      return std::make_unique<MssqlHandle>(MssqlHandle{std::move(*client)});
    };
    auto opening = core::run_blocking(std::move(job));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(blocking_failure(opened.error()));
    co_return std::move(*opened);
  };
  if (settings.max_lifetime)
    hooks.pre_recycle = postgres::max_lifetime_hook(*settings.max_lifetime);
  hooks.recycle = [](MssqlHandle& handle) -> asio::awaitable<std::expected<void, std::string>> {
    auto checking =
        core::run_blocking([client = handle.client] { return client->check("SELECT 1"); });
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(blocking_failure(checked.error()));
    co_return std::move(*checked);
  };
  hooks.returnable = [](MssqlHandle& handle) { return handle.client->usable(); };
  auto state = std::make_shared<detail::MssqlPoolState>();
  state->clients = MssqlClients::make(
      core::PoolLimits{settings.max_size, settings.timeout, settings.timeout}, std::move(hooks));

  auto getting = limit.run(state->clients->get());
  auto lease = co_await std::move(getting);
  if (!lease) co_return std::unexpected("mssql connect failed: " + limit.passed_text());
  if (!*lease) co_return std::unexpected("mssql connect failed: " + lease->error().message);
  auto verifying = limit.run(
      core::run_blocking([client = (**lease)->client] { return client->check("SELECT 1"); }));
  auto verified = co_await std::move(verifying);
  if (!verified) co_return std::unexpected("mssql verify failed: " + limit.passed_text());
  if (!*verified)
    co_return std::unexpected("mssql verify failed: " + blocking_failure(verified->error()));
  if (!**verified) co_return std::unexpected("mssql verify failed: " + (*verified)->error());
  co_return MssqlPool{std::move(state)};
}

asio::awaitable<std::expected<RowSink, std::string>> run_mssql_statement(
    const MssqlPool& pool, std::string sql, std::vector<json::value> params, RowsForm form) {
  auto getting = pool.state->clients->get();
  auto lease = co_await std::move(getting);
  if (!lease) co_return std::unexpected("pool get failed: " + lease.error().message);
  // The lease travels with the task: an abandoned call leaves the client with the task until the
  // request ends, and a caller that gives up on it has it cancelled in the server.
  auto statement = std::make_shared<BlockingStatement>();
  auto job = [lease = std::move(*lease), statement, ended = statement->job_permit(),
              sql = std::move(sql), params = std::move(params),
              form]() mutable -> std::expected<RowSink, std::string> {
    auto& client = *lease->client;
    if (!statement->start([held = lease->client] { held->interrupt(); })) {
      return std::unexpected(std::string("query failed: given up before it ran"));
    }
    RowSink sink(form);
    auto done = client.execute(sql, params, sink);
    statement->finish(client.ending(done.has_value()));
    if (!done) return std::unexpected("query failed: " + done.error());
    return sink;
  };
  auto running = run_blocking_statement(std::move(job), statement);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected("query failed: " + blocking_failure(ran.error()));
  co_return std::move(*ran);
}

}  // namespace corvane::databases
