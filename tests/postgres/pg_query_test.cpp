#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <optional>

#include "config/types/database.hpp"
#include "core/block_on.hpp"
#include "core/timeout.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "postgres/pg_pool.hpp"
#include "support/loopback_listener.hpp"
#include "support/peak_memory.hpp"
#include "support/pg_service.hpp"
#include "support/tcp_relay.hpp"

namespace corvane::postgres {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

class PgQuery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = std::move(*core::Runtime::create({.worker_threads = 2})); }
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return core::block_on(*runtime_, std::move(task));
  }

  PgPool pool(const std::string& url) {
    auto p = run(pg_pool_from_url(url));
    EXPECT_TRUE(p) << p.error();
    return *p;
  }

  // The single column "v" of the single row of a query, as compact JSON text.
  std::string value_of(const PgPool& p, const std::string& sql, std::vector<json::value> params) {
    auto rows = run(pg_query_json(p, sql, std::move(params)));
    if (!rows) return "error: " + rows.error();
    if (rows->size() != 1) return "rows: " + ::corvane::json::to_text(*rows);
    return ::corvane::json::to_text(rows->at(0).as_object().at("v"));
  }

  static inline std::unique_ptr<core::Runtime> runtime_;
};

TEST_F(PgQuery, ColumnsBecomeJson) {
  REQUIRE_PG_URL(url);
  auto p = pool(url);
  run(pg_simple_query(p, "DROP TYPE IF EXISTS mood; CREATE TYPE mood AS ENUM ('happy','sad')"));
  struct Case {
    std::string expr;
    std::string expected;
  } cases[] = {
      {"NULL::int4", "null"},
      {"true", "true"},
      {"(-5)::int2", "-5"},
      {"9223372036854775807::int8", "9223372036854775807"},
      {"0.1::float4", "0.10000000149011612"},
      {"'NaN'::float8", "null"},
      {"1.50::numeric", "\"1.50\""},
      {"12345::numeric", "\"12345\""},
      {"0.5::numeric", "\"0.5\""},
      {"-0.0012::numeric", "\"-0.0012\""},
      {"'NaN'::numeric", "null"},
      {"'ab '::char(4)", "\"ab  \""},
      {"'\\x00ff'::bytea", "\"\\\\x00ff\""},
      {"''::bytea", "\"\\\\x\""},
      {"'{\"a\":[1,2]}'::jsonb", "{\"a\":[1,2]}"},
      {"'[1, 2]'::json", "[1,2]"},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
      {"'12:34:56.789'::time", "\"12:34:56\""},
      {"'24:00:00'::time", "\"00:00:00\""},
      {"'2024-01-02 03:04:05.678'::timestamp", "1704164645678"},
      {"'1969-12-31 23:59:59.999'::timestamp", "-1"},
      {"'1969-12-31 23:59:59.9995'::timestamp", "-1"},
      {"'2024-01-02 03:04:05+00'::timestamptz", "\"2024-01-02T03:04:05Z\""},
      {"'2024-01-02 05:04:05.678+02'::timestamptz", "\"2024-01-02T03:04:05.678Z\""},
      {"'2024-01-02 03:04:05.123456+00'::timestamptz", "\"2024-01-02T03:04:05.123456Z\""},
      {"'0002-01-01 BC'::date", "\"-0001-01-01\""},
      {"'0001-01-01 BC'::date", "\"0000-01-01\""},
      {"'2024-02-29'::date", "\"2024-02-29\""},
      {"'{1,NULL,3}'::int4[]", "[1,null,3]"},
      {"'{}'::int4[]", "[]"},
      {"'{{1,2},{3,4}}'::int4[]", "null"},
      {"'{a,\"b c\"}'::text[]", "[\"a\",\"b c\"]"},
      {"'{1.5,NaN}'::float8[]", "[1.5,null]"},
      {"'happy'::mood", "\"happy\""},
      {"'1 day'::interval", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(p, "SELECT " + c.expr + " AS v", {}), c.expected) << c.expr;
  }
  auto rows = run(pg_query_json(p, "SELECT 1 AS a, 2 AS b, 3 AS a", {}));
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(::corvane::json::to_text(*rows), "[{\"a\":3,\"b\":2}]");
}

TEST_F(PgQuery, ParametersFollowTheStatementsTypes) {
  REQUIRE_PG_URL(url);
  auto p = pool(url);
  struct Case {
    std::string cast;
    json::value param;
    std::string expected;  // the value read back, or "error: " + the refusal it contains
  } cases[] = {
      {"int4", 5, "5"},
      {"int4", 5.0, "error: expected int4"},
      {"int4", "5", "error: expected int4"},
      {"int2", 70000, "error: expected int2"},
      {"int8", json::value(18446744073709551615ull), "error: expected int8"},
      {"float8", 1, "1.0"},
      {"int4", nullptr, "null"},
      {"text", true, "\"true\""},
      {"text", 5, "\"5\""},
      {"jsonb", "{\"a\":1}", "{\"a\":1}"},
      {"jsonb", "{\"a\":1} x", "\"{\\\"a\\\":1} x\""},
      {"json", "123", "123"},
      {"numeric", "+3.140", "\"3.140\""},
      {"numeric", 12.5, "\"12.5\""},
      {"numeric", "", "error: Invalid decimal: empty"},
      {"numeric", "1.2.3", "error: Invalid decimal: two decimal points"},
      {"uuid", "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
      {"uuid", 7, "error: expected uuid string"},
      {"date", "2024-01-02", "\"2024-01-02\""},
      {"date", "", "error: premature end of input"},
      {"time", "12:30", "error: premature end of input"},
      {"timestamp", "2024-01-02T03:04:05+02:00", "1704157445000"},
      {"timestamp", "2024-01-02 03:04:05", "1704164645000"},
      {"timestamp", "2024-01-02T03:04:05", "error: input contains invalid characters"},
      {"timestamp", "2024-01-02 03:04:05.5", "error: trailing input"},
      {"timestamptz", "2024-01-02 03:04:05", "error: premature end of input"},
      {"timestamptz", 1704164645678, "\"2024-01-02T03:04:05.678Z\""},
      {"timestamptz", -1, "\"1969-12-31T23:59:59.999Z\""},
      {"int4[]", json::parse("[1,null,3]"), "[1,null,3]"},
      {"int4[]", json::parse("[1,\"a\"]"), "error: array element type mismatch"},
      {"text[]", json::parse("[]"), "[]"},
      {"text[]", json::parse("{}"), "error: expected array param"},
      {"name[]", json::parse("[\"a\",\"b\"]"), "error: malformed array literal: \"[\"a\",\"b\"]\""},  // sent as its JSON text
  };
  for (const auto& c : cases) {
    auto got = value_of(p, "SELECT $1::" + c.cast + " AS v", {c.param});
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with("error: query failed: ")) << c.cast << " " << c.param << ": " << got;
      EXPECT_NE(got.find(c.expected.substr(7)), std::string::npos) << c.cast << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.cast << " " << c.param;
    }
  }
}

TEST_F(PgQuery, ExecuteBatchAndServerErrors) {
  REQUIRE_PG_URL(url);
  auto p = pool(url);
  auto batch = run(pg_simple_query(
      p, "DROP TABLE IF EXISTS t_exec; CREATE TABLE t_exec (k text PRIMARY KEY); SELECT 1"));
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(batch->empty());
  auto first = run(pg_execute(p, "INSERT INTO t_exec VALUES ($1)", {"a"}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  auto dup = run(pg_execute(p, "INSERT INTO t_exec VALUES ($1)", {"a"}));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("23505: duplicate key value")) << dup.error();
  EXPECT_NE(dup.error().find(" | detail: Key (k)=(a) already exists."), std::string::npos);

  auto none = run(pg_query_json(p, "SELECT k FROM t_exec WHERE k = $1", {"zz"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = run(pg_simple_query(p, "SELECT 1; SELECT * FROM no_such_table"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("batch failed: 42P01: ")) << bad.error();

  auto indeterminate = run(pg_query_json(p, "SELECT $1 IS NULL AS v", {nullptr}));
  ASSERT_FALSE(indeterminate);
  EXPECT_TRUE(indeterminate.error().starts_with("prepare failed: 42P18: ")) << indeterminate.error();

  auto wrong_count = run(pg_query_json(p, "SELECT $1::int4 AS v", {}));
  ASSERT_FALSE(wrong_count);
  EXPECT_TRUE(wrong_count.error().starts_with("query failed: ")) << wrong_count.error();
}

TEST_F(PgQuery, TypedParameterFallback) {
  REQUIRE_PG_URL(url);
  // The switch is read once per process; ctest runs every test in a process of its own.
  ::setenv("CORVANE__PG_PARAM_TYPE_FALLBACK", " On ", 1);
  if (!param_type_fallback_enabled()) GTEST_SKIP() << "switch already read in this process";
  auto p = pool(url);
  EXPECT_EQ(value_of(p, "SELECT $1 IS NULL AS v", {nullptr}), "true");
  auto again = run(pg_query_json(p, "SELECT $1 IS NULL AS v, length($2) AS w", {nullptr, 5}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("prepare failed after typed-param retry: 42883: "))
      << again.error();
}

TEST_F(PgQuery, ConnectionFailuresCarryHints) {
  REQUIRE_PG_URL(url);
  // The test server's URL has the form postgres://corvane:corvane@host:port/postgres.
  std::string wrong_password = url;
  wrong_password.replace(wrong_password.find(":corvane@"), 9, ":nope@");
  auto denied = run(pg_pool_from_url(wrong_password));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("postgres connect failed: ")) << denied.error();
  EXPECT_TRUE(denied.error().ends_with(
      " \u2014 the user or password in the connection string was rejected by the server"))
      << denied.error();

  std::string missing_db = url.substr(0, url.rfind('/')) + "/no_such_db";
  auto absent = run(pg_pool_from_url(missing_db));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().ends_with("does not exist on that server")) << absent.error();

  config::Database no_host;
  auto nothing = run(build_pg_pool(no_host));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "missing db host");
}

// A server of the PostgreSQL protocol that logs anyone in (AuthenticationOk), then sends one
// message announcing `length` bytes and goes on sending its bytes, up to 64 MiB, until the
// client closes; `sent` counts them.
class EndlessMessageServer {
 public:
  EndlessMessageServer(char type, std::uint32_t length, std::size_t& sent) {
    fd_ = corvane::testing::listen_tcp(port_);
    thread_ = std::thread([this, type, length, &sent] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char size[4];
      std::string startup;
      if (corvane::testing::read_exactly(c, size, 4)) {
        startup.resize(ntohl(*reinterpret_cast<std::uint32_t*>(size)) - 4);
        corvane::testing::read_exactly(c, startup.data(), startup.size());
      }
      std::string head("R\0\0\0\x08\0\0\0\0", 9);
      head += type;
      const std::uint32_t announced = htonl(length);
      head.append(reinterpret_cast<const char*>(&announced), 4);
      const std::string filler(65'536, 'x');
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (; open && sent < (64u << 20); sent += filler.size()) {
        open = ::send(c, filler.data(), filler.size(), MSG_NOSIGNAL) > 0;
      }
      ::close(c);
    });
  }
  ~EndlessMessageServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// What bounds a server's messages is libpq: a message other than a row, a row description, an
// error, a notice, a notification or COPY data that announces more than 30,000 bytes fails the
// session as soon as its length is in ("lost synchronization with server"), so an endless one
// costs nothing. Those kinds are bounded only by their 4-byte length, and a result is held whole:
// what a query returns is the configuration's to keep small.
TEST_F(PgQuery, AServersMessagePastLibpqsBoundFailsTheConnectionAtOnce) {
  const long peak_before = corvane::testing::own_peak_memory_kb();
  std::size_t sent = 0;
  {
    EndlessMessageServer server('S', 1u << 30, sent);
    auto p = run(pg_pool_from_url("postgres://u:p@127.0.0.1:" + std::to_string(server.port()) +
                                  "/db?sslmode=disable"));
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find("lost synchronization with server: got message type \"S\""),
              std::string::npos)
        << p.error();
  }
  EXPECT_LT(sent, 64u << 20);
  const long growth_kb = corvane::testing::own_peak_memory_kb() - peak_before;
  EXPECT_LT(growth_kb, 100 * 1024) << "peak memory grew by " << growth_kb << " kB";
}

TEST_F(PgQuery, SslModes) {
  REQUIRE_PG_URL(url);
  // The test server has a self-signed certificate: require and prefer must accept it.
  for (std::string mode : {"disable", "prefer", "require"}) {
    auto p = run(pg_pool_from_url(url + "?sslmode=" + mode));
    ASSERT_TRUE(p) << mode << ": " << p.error();
    auto ssl = run(pg_query_json(*p, "SELECT ssl AS v FROM pg_stat_ssl WHERE pid = pg_backend_pid()", {}));
    ASSERT_TRUE(ssl) << ssl.error();
    EXPECT_EQ(::corvane::json::to_text(ssl->at(0).as_object().at("v")), mode == "disable" ? "false" : "true");
  }
}

TEST_F(PgQuery, PoolSharesConnectionsUnderLoad) {
  REQUIRE_PG_URL(url);
  config::Database db;
  db.conn_string = url;
  db.max_open_conns = 2;
  auto p = run(build_pg_pool(db));
  ASSERT_TRUE(p) << p.error();
  // More callers than connections: each waits for a free one, none sees another's rows.
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      std::vector<json::value> params{json::value(i)};
      auto r = run(pg_query_json(*p, "SELECT $1::int8 AS v", std::move(params)));
      return r ? ::corvane::json::to_text(*r) : r.error();
    }));
  }
  std::vector<std::string> many;
  for (auto& c : calls) many.push_back(c.get());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(many[i], "[{\"v\":" + std::to_string(i) + "}]");
}

// A statement's waits complete on the lane that leased the connection, never handed over from the
// lane the pool or the connection was made on: a pool built on a context that then stops running
// (a stalled lane) goes on serving the others.
TEST_F(PgQuery, ConnectionsServeTheLaneThatLeasesThem) {
  REQUIRE_PG_URL(url);
  asio::io_context builder;
  auto work = asio::make_work_guard(builder);
  std::thread running([&] { builder.run(); });
  std::promise<std::expected<PgPool, std::string>> made;
  auto build = [&]() -> asio::awaitable<void> { made.set_value(co_await pg_pool_from_url(url)); };
  asio::co_spawn(builder, build(), asio::detached);
  auto p = made.get_future().get();
  ASSERT_TRUE(p) << p.error();
  work.reset();
  builder.stop();
  running.join();
  for (int i = 0; i < 3; ++i) {
    auto rows = run(core::with_timeout(pg_query_json(*p, "SELECT $1::int8 AS v", {json::value(i)}),
                                       std::chrono::seconds(10)));
    ASSERT_TRUE(rows) << "the query waited for the stopped context";
    ASSERT_TRUE(*rows) << rows->error();
    EXPECT_EQ(::corvane::json::to_text(**rows), "[{\"v\":" + std::to_string(i) + "}]");
  }
}

// A session the server ended while it sat idle in the pool (a restart, or an administrator's
// pg_terminate_backend) is not lent out again: its statements would fail with the server's
// "terminating connection" message. The server's farewell and the end of the stream may arrive
// apart, so one glance at the socket is not enough; each idle session here is ended in turn and
// the next statement must still run.
TEST_F(PgQuery, ASessionTheServerEndedWhileIdleIsNotLentAgain) {
  REQUIRE_PG_URL(url);
  auto p = pool(url);
  auto other = pool(url);
  for (int round = 0; round < 5; ++round) {
    const std::string pid = value_of(p, "SELECT pg_backend_pid() AS v", {});
    ASSERT_EQ(value_of(other, "SELECT pg_terminate_backend(" + pid + ") AS v", {}), "true");
    for (int i = 0; i < 100 && value_of(other, "SELECT count(*)::int AS v FROM pg_stat_activity "
                                               "WHERE pid = " + pid, {}) != "0"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(value_of(p, "SELECT 1 AS v", {}), "1") << "round " << round;
  }
}

// A refusal's typed failure names its SQLSTATE, kind and constraint, and its message is the text
// the text form of the call gives, byte for byte.
TEST_F(PgQuery, RefusalsAreTypedWithTheTextFormsMessage) {
  REQUIRE_PG_URL(url);
  auto p = pool(url);
  auto made = run(pg_simple_query(
      p, "DROP TABLE IF EXISTS t_typed_child; DROP TABLE IF EXISTS t_typed; "
         "CREATE TABLE t_typed (k text CONSTRAINT t_typed_key PRIMARY KEY); "
         "CREATE TABLE t_typed_child (k text CONSTRAINT t_typed_child_parent REFERENCES t_typed); "
         "INSERT INTO t_typed VALUES ('a')"));
  ASSERT_TRUE(made) << made.error();
  struct Case {
    std::string sql;
    std::vector<json::value> params;
    PgFailureKind kind;
    std::optional<std::string> sqlstate, constraint;
  };
  const Case cases[] = {
      {"INSERT INTO t_typed VALUES ($1)", {"a"}, PgFailureKind::Server, "23505", "t_typed_key"},
      {"INSERT INTO t_typed_child VALUES ($1)", {"zz"}, PgFailureKind::Server, "23503",
       "t_typed_child_parent"},
      {"SELECT * FROM t_no_such_table", {}, PgFailureKind::Server, "42P01", std::nullopt},
      {"SELECT 1/0 AS v", {}, PgFailureKind::Server, "22012", std::nullopt},
      {"SELECT $1::int4 AS v", {}, PgFailureKind::Client, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto typed = run(pg_query_json_typed(p, c.sql, c.params));
    auto text = run(pg_query_json(p, c.sql, c.params));
    ASSERT_FALSE(typed) << c.sql;
    ASSERT_FALSE(text) << c.sql;
    EXPECT_EQ(typed.error().message, text.error()) << c.sql;
    EXPECT_EQ(typed.error().kind, c.kind) << c.sql;
    EXPECT_EQ(typed.error().sqlstate, c.sqlstate) << c.sql;
    EXPECT_EQ(typed.error().constraint, c.constraint) << c.sql;
    EXPECT_FALSE(typed.error().outage()) << c.sql;
  }

  // A transaction's failing statement: typed the same, the earlier statements rolled back.
  auto refused = run(pg_transaction(p, {{"INSERT INTO t_typed VALUES ($1)", {"b"}},
                                        {"INSERT INTO t_typed VALUES ($1)", {"a"}}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is("23505")) << refused.error().message;
  EXPECT_TRUE(refused.error().message.starts_with("query failed: 23505: duplicate key value"))
      << refused.error().message;
  EXPECT_EQ(value_of(p, "SELECT count(*)::int AS v FROM t_typed WHERE k = $1", {"b"}), "0");

  // A statement the server cancels for its time limit is a timeout, an outage.
  auto slow = run(pg_transaction(p, {{"SET LOCAL statement_timeout = 50", {}},
                                     {"SELECT pg_sleep(5)", {}}}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, PgFailureKind::Timeout) << slow.error().message;
  EXPECT_TRUE(slow.error().is("57014")) << slow.error().message;
  EXPECT_TRUE(slow.error().outage());
}

// A database that goes away under a pool: the session breaks and no new one opens. Every call
// fails as an outage, without a SQLSTATE, in the text its text form gives.
TEST_F(PgQuery, ALostDatabaseIsAnOutage) {
  REQUIRE_PG_URL(url);
  corvane::testing::TcpRelay relay(corvane::testing::TcpRelay::port_in(url));
  auto p = pool(relay.through(url) + "?sslmode=disable&connect_timeout=5");
  ASSERT_EQ(value_of(p, "SELECT 1 AS v", {}), "1");
  relay.stop();
  for (int round = 0; round < 2; ++round) {
    auto typed = run(pg_query_json_typed(p, "SELECT 1 AS v", {}));
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().kind, PgFailureKind::Unavailable) << typed.error().message;
    EXPECT_TRUE(typed.error().outage());
    EXPECT_FALSE(typed.error().sqlstate) << typed.error().message;
    auto text = run(pg_query_json(p, "SELECT 1 AS v", {}));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), typed.error().message);
    auto in_transaction = run(pg_transaction(p, {{"SELECT 1 AS v", {}}}));
    ASSERT_FALSE(in_transaction);
    EXPECT_TRUE(in_transaction.error().outage()) << in_transaction.error().message;
  }
}

}  // namespace
}  // namespace corvane::postgres

namespace corvane::postgres {
namespace {

// A pool kept in a process-wide slot outlives the runtime that built it: its idle connections
// let go of their sockets when the runtime stops, so dropping the pool later touches nothing of
// the runtime (the sanitizer build catches it), and the pool refuses work from then on.
TEST(PgPoolLifetime, APoolOutlivesItsRuntime) {
  REQUIRE_PG_URL(url);
  std::optional<PgPool> kept;
  {
    auto runtime = std::move(*core::Runtime::create({.worker_threads = 2}));
    auto built = core::block_on(*runtime, pg_pool_from_url(url));
    ASSERT_TRUE(built) << built.error();
    kept = *built;
    auto rows = core::block_on(*runtime, pg_query_json(*kept, "SELECT 1 AS v", {}));
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(kept->usable());
  }
  EXPECT_FALSE(kept->usable());
  auto later = std::move(*core::Runtime::create({.worker_threads = 1}));
  auto refused = core::block_on(*later, pg_query_json(*kept, "SELECT 1 AS v", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "pool get failed: connection pool is closed");
  kept.reset();
}

}  // namespace
}  // namespace corvane::postgres
