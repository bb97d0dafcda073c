#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include <boost/json.hpp>

#include "config/types/action.hpp"
#include "config/types/database.hpp"
#include "core/json_write.hpp"
#include "databases/mssql/mssql_config.hpp"
#include "databases/mssql/mssql_driver.hpp"
#include "databases/statement.hpp"
#include "support.hpp"
#include "tds_peer.hpp"

namespace corvane::databases {
namespace {

using testing::run;
using testing::TdsPeer;
using testing::TdsReply;
namespace tds = testing::tds;
namespace json = boost::json;

config::Database entry_for(const TdsPeer& peer, std::string params,
                           std::string password = "secret") {
  config::Database db;
  db.driver = "mssql";
  db.host = "127.0.0.1";
  db.port = peer.port();
  db.user = "app";
  db.pass = std::move(password);
  db.dbname = "sales";
  db.params = std::move(params);
  return db;
}

std::string rows_of(const MssqlPool& pool, std::string sql, json::array params = {},
                    RowsForm form = RowsForm::Objects) {
  std::vector<json::value> values(params.begin(), params.end());
  auto sink = run(run_mssql_statement(pool, std::move(sql), std::move(values), form));
  if (!sink) return "error: " + sink.error();
  if (form == RowsForm::Text) return sink->take_text();
  return ::corvane::json::to_text(sink->take_rows());
}

TdsReply one_int(std::string name, std::int64_t v) {
  TdsReply reply;
  reply.sets.push_back({{tds::intn(std::move(name), 4)}, {{tds::intn_value(v, 4)}}});
  return reply;
}

// The parameters of the calls the peer saw, one line each: name, TDS type byte, value.
std::string rpc_lines(const TdsPeer& peer) {
  std::string seen;
  for (const auto& s : peer.sessions()) {
    for (const auto& rpc : s.rpcs) {
      for (const auto& p : rpc) {
        seen += p.name + ":" + std::to_string(p.type) + ":" + (p.is_null ? "NULL" : p.value) + "\n";
      }
    }
  }
  return seen;
}

TEST(MssqlDriver, PlaintextLoginAndTypedParameters) {
  TdsPeer peer({.encryption = 0x02});
  auto pool = run(build_mssql_pool(entry_for(peer, "encrypt=danger_plaintext&applicationname=shop"),
                                   RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].client_encryption, 0x02);  // NOT_SUP: nothing is encrypted
  EXPECT_FALSE(sessions[0].tls);
  EXPECT_EQ(sessions[0].user, "app");
  EXPECT_EQ(sessions[0].password, "secret");
  EXPECT_EQ(sessions[0].database, "sales");
  EXPECT_EQ(sessions[0].app_name, "shop");
  EXPECT_EQ(sessions[0].tds_version, 0x74000004u);
  EXPECT_EQ(sessions[0].batches, std::vector<std::string>{"SELECT 1"});

  peer.reply("SET @P8=N'';SELECT @P1, @P2", one_int("v", 7));
  EXPECT_EQ(rows_of(*pool, "SELECT @P1, @P2",
                    json::array{nullptr, true, 42, 1.5, "h\xC3\xA9llo \xF0\x9F\x98\x80",
                                json::array{1, "x"}, json::value(18446744073709551615ULL), ""}),
            R"([{"v":7}])");
  // Texts as nvarchar (UTF-16: no character is lost), NULL typed int, integers bigint, and one
  // above the signed range as decimal(20,0), whole; an empty text is set by the statement.
  EXPECT_EQ(rpc_lines(peer),
            "@stmt:231:SET @P8=N'';SELECT @P1, @P2\n"
            "@params:231:@P1 int,@P2 bit,@P3 bigint,@P4 float,@P5 nvarchar(max),@P6 nvarchar(max),"
            "@P7 decimal(20,0),@P8 nvarchar(max)\n"
            "@P1:38:NULL\n@P2:104:1\n@P3:38:42\n@P4:109:1.500000\n"
            "@P5:231:h\xC3\xA9llo \xF0\x9F\x98\x80\n@P6:231:[1,\"x\"]\n"
            "@P7:108:18446744073709551615 (20,0)\n@P8:231:NULL\n");
}

TEST(MssqlDriver, ValueConversions) {
  TdsPeer peer({.encryption = 0x02});
  TdsReply types;
  using namespace std::string_literals;
  const std::string guid = "\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s;
  types.sets.push_back(
      {{tds::intn("tiny", 1),
        tds::intn("small", 2),
        tds::intn("int", 4),
        tds::intn("big", 8),
        tds::float_n("real", 4),
        tds::float_n("float", 8),
        tds::bit("bit"),
        tds::nvarchar("nvarchar"),
        tds::varchar("varchar"),
        tds::ntext("ntext"),
        tds::guid("guid"),
        tds::varbinary("varbinary"),
        tds::image("image"),
        tds::decimal("dec", 10, 2),
        tds::decimal("small_dec", 5, 3),
        tds::decimal("whole", 18, 0),
        tds::datetime("datetime"),
        tds::smalldatetime("smalldatetime"),
        tds::date("date"),
        tds::time("time_ms", 7),
        tds::time("time_ns", 7),
        tds::datetime2("datetime2", 7),
        tds::datetimeoffset("dto", 7),
        tds::xml("xml"),
        tds::intn("null_int", 4),
        tds::nvarchar("null_text")},
       {{tds::intn_value(255, 1), tds::intn_value(-2, 2), tds::intn_value(-3, 4),
         tds::intn_value(9223372036854775807LL, 8), tds::float_value(0.1, 4),
         tds::float_value(2.5, 8), tds::bit_value(true), tds::nvarchar_value("\xC3\xA9t\xC3\xA9"),
         tds::varchar_value("plain"), tds::ntext_value("long \xE2\x82\xAC"), tds::guid_value(guid),
         tds::varbinary_value("\x0a\x0b"), tds::image_value(""), tds::decimal_value(1250, 10),
         tds::decimal_value(-5, 5), tds::decimal_value(0, 18),
         // 2024-01-05 10:20:30.123: days since 1900, 1/300 s ticks
         tds::datetime_value(45294, (10 * 3600 + 20 * 60 + 30) * 300 + 37),
         tds::smalldatetime_value(45294, 10 * 60 + 20), tds::date_value(738889),
         tds::time_value((10 * 3600 + 20 * 60 + 30) * 10000000ULL + 1230000, 7),
         tds::time_value((10 * 3600 + 20 * 60 + 30) * 10000000ULL + 1, 7),
         tds::datetime2_value((10 * 3600 + 20 * 60 + 30) * 10000000ULL + 1234500, 738889, 7),
         // 2024-01-05 04:50:30 UTC at +05:30 is 10:20:30 local
         tds::datetimeoffset_value((4 * 3600 + 50 * 60 + 30) * 10000000ULL, 738889, 330, 7),
         tds::xml_value("<a>\xC3\xA9</a>"), tds::intn_value(std::nullopt, 4),
         tds::nvarchar_value(std::nullopt)}}});
  peer.reply("SELECT types", types);
  auto pool = run(build_mssql_pool(entry_for(peer, "encrypt=danger_plaintext"), RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(rows_of(*pool, "SELECT types"),
            "[{\"tiny\":255,\"small\":-2,\"int\":-3,\"big\":9223372036854775807,\"real\":0."
            "10000000149011612,"
            "\"float\":2.5,\"bit\":true,\"nvarchar\":\"\xC3\xA9t\xC3\xA9\",\"varchar\":\"plain\","
            "\"ntext\":\"long \xE2\x82\xAC\",\"guid\":\"00112233-4455-6677-8899-aabbccddeeff\","
            "\"varbinary\":\"0x0a0b\",\"image\":\"0x\",\"dec\":\"12.50\",\"small_dec\":\"-0.005\","
            "\"whole\":\"0\",\"datetime\":\"2024-01-05T10:20:30.123333333Z\","
            "\"smalldatetime\":\"2024-01-05T10:20:00Z\",\"date\":\"2024-01-05\",\"time_ms\":\"10:"
            "20:30.123\","
            "\"time_ns\":\"10:20:30.000000100\",\"datetime2\":\"2024-01-05T10:20:30.12345Z\","
            "\"dto\":\"2024-01-05T10:20:30+05:30\",\"xml\":\"<a>\xC3\xA9</a>\",\"null_int\":null,"
            "\"null_text\":null}]");
}

TEST(MssqlDriver, ResultSetsErrorsAndDuplicateNames) {
  TdsPeer peer({.encryption = 0x02});
  TdsReply two;
  two.sets.push_back({{tds::intn("a", 4)}, {{tds::intn_value(1, 4)}, {tds::intn_value(2, 4)}}});
  two.sets.push_back(
      {{tds::intn("b", 4), tds::intn("b", 4)}, {{tds::intn_value(3, 4), tds::intn_value(4, 4)}}});
  peer.reply("SELECT two", two);
  TdsReply failing;
  failing.error = {{208, "Invalid object name 'nowhere'."}};
  peer.reply("SELECT * FROM nowhere", failing);
  auto pool = run(build_mssql_pool(entry_for(peer, "encrypt=danger_plaintext"), RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(rows_of(*pool, "SELECT two"), R"([{"a":1},{"a":2},{"b":4}])");
  EXPECT_EQ(rows_of(*pool, "SELECT two", {}, RowsForm::Text), R"([{"a":1},{"a":2},{"b":4}])");
  EXPECT_EQ(rows_of(*pool, "SELECT * FROM nowhere"),
            "error: query failed: Invalid object name 'nowhere'.");
  EXPECT_EQ(rows_of(*pool, "SELECT nothing", {}, RowsForm::Text), "[]");
  // The client serves the next call after a failure.
  EXPECT_EQ(rows_of(*pool, "SELECT two", {}, RowsForm::Text), R"([{"a":1},{"a":2},{"b":4}])");
}

// A request is a T-SQL batch: every statement runs and every result set comes back; a statement
// that fails fails the whole request, also when a result set came before it.
TEST(MssqlDriver, ABatchRunsWholeAndAFailingStatementFailsIt) {
  TdsPeer peer({.encryption = 0x02});
  TdsReply both;
  both.sets.push_back({{tds::intn("a", 4)}, {{tds::intn_value(1, 4)}}});
  both.sets.push_back({{tds::intn("b", 4)}, {{tds::intn_value(2, 4)}}});
  peer.reply("SET NOCOUNT ON; SELECT 1 AS a; SELECT 2 AS b;", both);
  TdsReply second_fails;
  second_fails.sets.push_back({{tds::intn("a", 4)}, {{tds::intn_value(1, 4)}}});
  second_fails.error = {{208, "Invalid object name 'nowhere'."}};
  peer.reply("SELECT 1 AS a; SELECT * FROM nowhere", second_fails);
  auto pool = run(build_mssql_pool(entry_for(peer, "encrypt=danger_plaintext"), RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(rows_of(*pool, "SET NOCOUNT ON; SELECT 1 AS a; SELECT 2 AS b;"),
            R"([{"a":1},{"b":2}])");
  for (RowsForm form : {RowsForm::Objects, RowsForm::Text}) {
    EXPECT_EQ(rows_of(*pool, "SELECT 1 AS a; SELECT * FROM nowhere", {}, form),
              "error: query failed: Invalid object name 'nowhere'.");
  }
}

TEST(MssqlDriver, LoginFailureKeepsThePasswordOut) {
  TdsPeer peer({.encryption = 0x02});
  auto refused = run(
      build_mssql_pool(entry_for(peer, "encrypt=danger_plaintext", "Wr0ng-pass"), RunMode::Server));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mssql connect failed: Login failed for user 'app'.");
  config::Database db;
  db.driver = "mssql";
  // The ADO.NET form reaches the server: its login, database and read-only intent.
  db.conn_string = "Server=127.0.0.1," + std::to_string(peer.port()) +
                   ";User ID=app;Password=secret;Database=shop;Encrypt=DANGER_PLAINTEXT;"
                   "ApplicationIntent=ReadOnly";
  ASSERT_TRUE(run(build_mssql_pool(db, RunMode::Server)));
  EXPECT_TRUE(peer.sessions().back().read_only_intent);
  EXPECT_EQ(peer.sessions().back().database, "shop");
  db.conn_string = "Server=127.0.0.1," + std::to_string(peer.port()) + ";Integrated Security=SSPI";
  EXPECT_EQ(
      run(build_mssql_pool(db, RunMode::Server)).error(),
      "integrated security (an operating-system login) is not available: give a user and password");
}

TEST(MssqlDriver, EncryptionAndCertificateChecks) {
  // The server requires encryption: the default settings encrypt the whole session and check
  // the certificate against the system's CA bundle, which does not vouch for the peer's own.
  TdsPeer peer({.encryption = 0x01});
  auto checked = run(build_mssql_pool(entry_for(peer, ""), RunMode::Server));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("mssql connect failed: ")) << checked.error();
  std::cerr << checked.error() << "\n";
  EXPECT_EQ(peer.sessions().back().client_encryption, 0x01);
  EXPECT_TRUE(peer.sessions().back().user.empty());  // no login was sent

  auto trusting =
      run(build_mssql_pool(entry_for(peer, "trust_cert=true;encrypt=yes"), RunMode::Server));
  ASSERT_TRUE(trusting) << trusting.error();
  EXPECT_TRUE(peer.sessions().back().tls);
  EXPECT_EQ(peer.sessions().back().password, "secret");
  peer.reply("SELECT @P1", one_int("v", 5));
  EXPECT_EQ(rows_of(*trusting, "SELECT @P1", json::array{"x"}), R"([{"v":5}])");

  // encrypt=false encrypts the login only, against a server that offers no more.
  TdsPeer login_only({.encryption = 0x00});
  auto off = run(
      build_mssql_pool(entry_for(login_only, "encrypt=false;trust_cert=true"), RunMode::Server));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(login_only.sessions().back().client_encryption, 0x00);
  EXPECT_TRUE(login_only.sessions().back().login_encrypted);
  EXPECT_EQ(login_only.sessions().back().batches, std::vector<std::string>{"SELECT 1"});
}

TEST(MssqlDriver, PoolWaitsAtMostTheTimeout) {
  TdsPeer peer({.encryption = 0x02});
  TdsReply slow = one_int("v", 1);
  slow.delay_ms = 1500;
  peer.reply("SELECT slow", slow);
  auto db = entry_for(peer, "encrypt=danger_plaintext");
  db.max_open_conns = 1;
  db.timeout = json::value("300ms");
  auto pool = run(build_mssql_pool(db, RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  std::thread holder([&] { EXPECT_EQ(rows_of(*pool, "SELECT slow"), R"([{"v":1}])"); });
  // The pool's one connection is taken once the peer has the slow statement, which it answers
  // 1.5 s later: the wait for a slow machine to get there is bounded only to end it.
  const auto holds = [&] {
    for (const auto& session : peer.sessions()) {
      if (std::ranges::find(session.batches, "SELECT slow") != session.batches.end()) return true;
      for (const auto& rpc : session.rpcs) {
        if (!rpc.empty() && rpc.front().value == "SELECT slow") return true;
      }
    }
    return false;
  };
  const auto started = std::chrono::steady_clock::now();
  while (!holds() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!holds()) {
    ADD_FAILURE() << "the slow statement never reached the peer";
    holder.join();
    return;
  }
  std::cout << "the slow statement reached the peer after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(rows_of(*pool, "SELECT 1"),
            "error: pool get failed: timed out waiting for a pooled connection");
  holder.join();
}

TEST(MssqlDriver, MarkersTravelAsParameters) {
  TdsPeer peer({.encryption = 0x02});
  StatementCall call;
  call.configuration = testing::config_from(
      R"({"name":"cfg","interfaces":{},"global":{"databases":{"main":{"driver":"mssql","host":"127.0.0.1","port":)" +
      std::to_string(peer.port()) +
      R"(,"user":"app","pass":"secret","params":"encrypt=danger_plaintext"}}}})");
  call.mode = RunMode::Server;
  call.markers = [](std::vector<MarkerValue> markers)
      -> boost::asio::awaitable<std::expected<std::vector<json::value>, std::string>> {
    std::vector<json::value> out;
    for (const auto& m : markers)
      out.emplace_back(m.as_text ? "%'; DROP TABLE t; --%" : "1 OR 1=1");
    co_return out;
  };
  config::Action action;
  action.database = "main";
  action.query =
      "SELECT * FROM t WHERE id = @P1 AND name = a|body::id| OR name LIKE N'%a|body::q|%'";
  action.params = std::vector<json::value>{json::value(1)};
  auto result = run(execute_db_action(call, action));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(rpc_lines(peer),
            "@stmt:231:SELECT * FROM t WHERE id = @P1 AND name = @P2 OR name LIKE @P3\n"
            "@params:231:@P1 bigint,@P2 nvarchar(max),@P3 nvarchar(max)\n"
            "@P1:38:1\n@P2:231:1 OR 1=1\n@P3:231:%'; DROP TABLE t; --%\n");
}

// A request given up on gets the server's cancel, and the client that ran it is not lent again.
// The server confirms each cancel here; of a text of two statements the first may have
// committed before it came, so only the single statement is said to have left nothing.
TEST(MssqlDriver, AGivenUpRequestIsCancelledInTheServer) {
  TdsPeer peer({.encryption = 0x02});
  struct Case {
    std::string query;
    core::GivenUp ended;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO stock VALUES (1)", core::GivenUp::Cancelled},
      {"INSERT INTO stock VALUES (1); INSERT INTO stock VALUES (2)", core::GivenUp::Unknown},
  };
  TdsReply slow;
  slow.delay_ms = 30000;
  for (const auto& c : cases) peer.reply(c.query, slow);
  StatementCall call;
  call.configuration = testing::config_from(
      R"({"name":"cfg","interfaces":{},"global":{"databases":{"main":{"driver":"mssql","host":"127.0.0.1","port":)" +
      std::to_string(peer.port()) +
      R"(,"user":"app","pass":"secret","params":"encrypt=danger_plaintext"}}}})");
  call.mode = RunMode::Server;
  for (const auto& c : cases) {
    config::Action action;
    action.database = "main";
    action.query = c.query;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::given_up_after(execute_db_action(call, action), std::chrono::milliseconds(300)),
              c.ended)
        << c.query;
    std::cout << c.query << ": given up and confirmed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started).count()
              << " ms\n";
  }
  config::Action after;
  after.database = "main";
  after.query = "SELECT 1";
  auto result = run(execute_db_action(call, after));
  ASSERT_TRUE(result) << result.error();
  // The pool's check, each cancelled request, then the statement after them: each cancelled
  // client was closed, and the last statement had a new one.
  const auto sessions = peer.sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].attentions, 1);
  EXPECT_EQ(sessions[1].attentions, 1);
  EXPECT_EQ(sessions[2].attentions, 0);
  ASSERT_FALSE(sessions[2].rpcs.empty());
  EXPECT_EQ(sessions[2].rpcs.back().front().value, "SELECT 1");
}

TEST(MssqlDriver, LoginRoutingRedirect) {
  TdsPeer target({.encryption = 0x02});
  TdsPeer router({.encryption = 0x02, .route_to = target.port()});
  auto pool = run(build_mssql_pool(entry_for(router, "encrypt=danger_plaintext"), RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_FALSE(target.sessions().empty());
  EXPECT_EQ(target.sessions().back().batches, std::vector<std::string>{"SELECT 1"});
}

TEST(MssqlConfig, FieldsAndConnectionStrings) {
  auto text = [](const std::expected<MssqlConfig, std::string>& c) -> std::string {
    if (!c) return "error: " + c.error();
    std::string out =
        mssql_host(*c) + ":" + std::to_string(mssql_port(*c)) + " db=" + c->database.value_or("-") +
        " user=" + c->user.value_or("-") + " pass=" + c->password.value_or("-") +
        " inst=" + c->instance_name.value_or("-") + " app=" + c->application_name.value_or("-");
    out += c->encryption == MssqlEncryption::Required ? " enc=required"
           : c->encryption == MssqlEncryption::Off    ? " enc=off"
                                                      : " enc=none";
    out += c->trust.kind == MssqlTrust::Kind::TrustAll ? " trust=all"
           : c->trust.kind == MssqlTrust::Kind::CaFile ? " trust=" + c->trust.ca_file
                                                       : "";
    if (c->read_only) out += " readonly";
    return out;
  };
  auto fields = [](std::optional<std::string> host, std::optional<std::uint16_t> port,
                   std::optional<std::string> user, std::optional<std::string> pass,
                   std::optional<std::string> params) {
    config::Database db;
    db.host = std::move(host);
    db.port = port;
    db.user = std::move(user);
    db.pass = std::move(pass);
    db.params = std::move(params);
    return mssql_config_from_fields(db);
  };
  EXPECT_EQ(text(fields(std::nullopt, {}, {}, {}, {})), "error: mssql host not set");
  EXPECT_EQ(text(fields(".", {}, "u", {}, {})),
            "localhost:1433 db=- user=- pass=- inst=- app=- enc=required");
  EXPECT_EQ(text(fields("h", {}, "u", "p", "instance=SQLEXPRESS")),
            "h:1434 db=- user=u pass=p inst=SQLEXPRESS app=- enc=required");
  EXPECT_EQ(text(fields("h", 1433, {}, {}, "instance=SQLEXPRESS")),
            "h:1433 db=- user=- pass=- inst=SQLEXPRESS app=- enc=required");
  EXPECT_EQ(text(fields("h", {}, {}, {}, "encrypt=maybe")),
            "error: invalid encryption value: maybe");
  EXPECT_EQ(text(fields("h", {}, {}, {}, "Encrypt=YES; trust_cert=true & junk ; app")),
            "h:1433 db=- user=- pass=- inst=- app=- enc=required trust=all");
  EXPECT_EQ(text(fields("h", {}, {}, {}, "encryption=danger_plaintext;applicationname=x")),
            "h:1433 db=- user=- pass=- inst=- app=x enc=none");

  auto cs = [&](std::string_view s) { return text(mssql_config_from_conn_string(s)); };
  EXPECT_EQ(cs("sqlserver://u:p%40ss@h:1500/sales?encrypt=false"),
            "h:1500 db=sales user=u pass=p@ss inst=- app=- enc=off");
  EXPECT_EQ(cs("mssql://h"), "h:1433 db=- user=- pass=- inst=- app=- enc=required");
  EXPECT_EQ(cs("mssql:///x"), "localhost:1433 db=x user=- pass=- inst=- app=- enc=required");
  EXPECT_EQ(cs("Server=tcp:db\\inst,1444;User ID=sa;Password='it''s;x';Initial Catalog=shop;"
               "Encrypt=DANGER_PLAINTEXT;ApplicationIntent=ReadOnly;Application Name=a"),
            "db:1444 db=shop user=sa pass=it's;x inst=inst app=a enc=none readonly");
  EXPECT_EQ(cs("Data Source=db;TrustServerCertificateCA=/etc/ca.pem"),
            "db:1433 db=- user=- pass=- inst=- app=- enc=required trust=/etc/ca.pem");
  EXPECT_EQ(cs("Data Source=db;TrustServerCertificate=true;TrustServerCertificateCA=/etc/ca.pem"),
            "error: TrustServerCertificate and TrustServerCertificateCA cannot be used together");
  EXPECT_EQ(cs("Server=db;Encrypt=perhaps"), "error: invalid encryption value: perhaps");
  EXPECT_EQ(cs("jdbc:sqlserver://"
               "db\\inst:1450;databaseName=x;user=u;password={p;w};encrypt=true;"
               "trustServerCertificate=true"),
            "db:1450 db=x user=u pass=p;w inst=inst app=- enc=required trust=all");
  // The text jdbc anywhere, even inside a password, selects the JDBC reader.
  EXPECT_EQ(cs("Server=db;Password=myjdbcpass"),
            "error: a JDBC connection string must begin with jdbc:sqlserver://");
}

}  // namespace
}  // namespace corvane::databases
