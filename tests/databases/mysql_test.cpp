/*
 * Checks the MySQL URL grammar, pool building, statement running and action execution by comparing
 * results with exact strings. Apart from the URL grammar, each test needs a reachable server,
 * whose URL REQUIRE_MYSQL_URL puts in `url`. Helpers flatten a success or an error into one
 * string, and run() drives each coroutine to its result before the next step. Tests that write
 * drop their table before creating it, so leftovers from an earlier run do no harm.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "config/types/action.hpp"
#include "config/types/database.hpp"
#include "core/join_all.hpp"
#include "core/timeout.hpp"
#include "core/json_write.hpp"
#include "databases/mysql/mysql_driver.hpp"
#include "databases/mysql/mysql_url.hpp"
#include "databases/statement.hpp"
#include "support.hpp"

namespace corvane::databases {
namespace {

using testing::run;
namespace json = boost::json;

// A missing database prints as "-", so it can be told from a named one. The verify flags print
// even for a plain connection, which lets the grammar test pin their defaults.
std::string parsed(std::string_view url) {
  auto o = parse_mysql_url(url);
  if (!o) return "error: " + o.error();
  return o->user + "|" + o->password + "|" + o->host + "|" + std::to_string(o->port) + "|" +
         o->database.value_or("-") + "|" + (o->require_ssl ? "ssl" : "plain") +
         (o->verify_ca ? "+ca" : "") + (o->verify_identity ? "+id" : "");
}

TEST(MysqlUrl, Grammar) {
  // Percent escapes are decoded after the split: p%40ss gives p@ss and its @ does not end the user
  // part.
  EXPECT_EQ(parsed("mysql://u:p%40ss@db:3307/sales?require_ssl=true"),
            "u|p@ss|db|3307|sales|ssl+ca+id");
  EXPECT_EQ(parsed("mysql://u@/"), "u||127.0.0.1|3306|-|plain+ca+id");
  EXPECT_EQ(
      parsed("mysql://u:p@h/x?require_ssl=true&verify_ca=false&verify_identity=false&pool_max=90"),
      "u|p|h|3306|x|ssl");
  EXPECT_EQ(parsed("postgresql://u:p@h/x"), "error: URL scheme must be `mysql`, not `postgresql`");
  EXPECT_EQ(parsed("mysql://u:p@h/x?require_ssl=yes"),
            "error: invalid value `yes` for URL parameter `require_ssl` (expected true or false)");
  EXPECT_EQ(parsed("mysql://u:p@h/x?colour=red"), "error: unknown URL parameter `colour`");
}

// The extra parameters are appended as they stand, so they must start with "?" and the base URL
// must not already carry a query.
config::Database mysql_entry(const std::string& url, std::string extra_params = "") {
  config::Database db;
  db.driver = "mysql";
  db.conn_string = url + extra_params;
  return db;
}

std::string rows_of(const MysqlPool& pool, std::string sql, json::array params = {},
                    RowsForm form = RowsForm::Objects) {
  std::vector<json::value> values(params.begin(), params.end());
  auto sink = run(run_mysql_statement(pool, std::move(sql), std::move(values), form));
  if (!sink) return "error: " + sink.error();
  if (form == RowsForm::Text) return sink->take_text();
  // `json` is boost::json in this file, so the project's own writer is named by its full path.
  return ::corvane::json::to_text(sink->take_rows());
}

TEST(MysqlDriver, BuildFailures) {
  REQUIRE_MYSQL_URL(url);
  EXPECT_EQ(run(build_mysql_pool(config::Database{}, RunMode::Server)).error(),
            "connection parameters not set");
  EXPECT_EQ(run(build_mysql_pool(mysql_entry("postgresql://u:p@h/x"), RunMode::Server)).error(),
            "invalid mysql url: URL scheme must be `mysql`, not `postgresql`");
  std::string wrong = url;
  // The test URL must contain the searched text; otherwise find returns npos and replace throws
  // std::out_of_range.
  wrong.replace(wrong.find(":corvane@"), 9, ":not-the-password@");
  auto refused = run(build_mysql_pool(mysql_entry(wrong), RunMode::Server));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("mysql connect failed: Access denied"))
      << refused.error();
  // The error may reach logs, so it must not repeat the password that was tried.
  EXPECT_EQ(refused.error().find("not-the-password"), std::string::npos);
}

TEST(MysqlDriver, TlsIsVerifiedUnlessTurnedOff) {
  REQUIRE_MYSQL_URL(url);
  // The test server's certificate is self-signed: no CA of the system vouches for it.
  auto checked = run(build_mysql_pool(mysql_entry(url, "?require_ssl=true"), RunMode::Server));
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("mysql connect failed: ")) << checked.error();
  // Dropping verify_ca is enough to accept the certificate; verify_identity is not mentioned in
  // the URL.
  auto unchecked =
      run(build_mysql_pool(mysql_entry(url, "?require_ssl=true&verify_ca=false"), RunMode::Server));
  ASSERT_TRUE(unchecked) << unchecked.error();
  const std::string cipher = rows_of(*unchecked, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
  // OpenSSL names TLS 1.3 suites with the TLS_ prefix, so a session on an older protocol, with a
  // name such as ECDHE-..., fails here.
  EXPECT_NE(cipher.find("TLS_"), std::string::npos) << cipher;
  auto plain = run(build_mysql_pool(mysql_entry(url), RunMode::Server));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(rows_of(*plain, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"),
            R"([{"Variable_name":"Ssl_cipher","Value":""}])");
}

TEST(MysqlDriver, ValuesAndParameters) {
  REQUIRE_MYSQL_URL(url);
  auto pool = run(build_mysql_pool(mysql_entry(url), RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_EQ(rows_of(*pool, "DROP TABLE IF EXISTS kinds"), "[]");
  ASSERT_EQ(
      rows_of(*pool,
              "CREATE TABLE kinds (f FLOAT, dt DATETIME(6), d DATE, t TIME, dec2 DECIMAL(10,2), "
              "j JSON, u BIGINT UNSIGNED, b VARBINARY(4), bits BIT(8), e ENUM('x','y'), y YEAR)"),
      "[]");
  ASSERT_EQ(rows_of(*pool,
                    "INSERT INTO kinds VALUES (0.1, '2024-02-29 13:05:09.123456', '2024-02-29', "
                    "'-26:03:04', 12.5, '{\"a\":[1,2]}', 18446744073709551615, x'61ff', "
                    "b'01000001', 'y', 2024)"),
            "[]");
  // The FLOAT 0.1 is widened to double, hence the long digits. The DATETIME loses its microseconds
  // and gains a Z, DECIMAL stays a string to keep its scale, and the JSON column is embedded
  // rather than quoted. In x'61ff' the byte 61 is "a" and ff is not UTF-8, so it becomes U+FFFD;
  // the bits 01000001 are 65, "A". The replacement character sits in an ordinary literal because
  // raw strings do not read \x escapes.
  EXPECT_EQ(
      rows_of(*pool, "SELECT * FROM kinds"),
      R"([{"f":0.10000000149011612,"dt":"2024-02-29T13:05:09Z","d":"2024-02-29","t":"-26:03:04",)"
      R"("dec2":"12.50","j":{"a":[1,2]},"u":18446744073709551615,"b":"a)"
      "\xEF\xBF\xBD"
      R"(","bits":"A","e":"y","y":2024}])");
  // 2.5e0 is a DOUBLE and comes back as a number, where a plain 2.5 would be a DECIMAL. A string
  // that merely looks like JSON stays a string.
  EXPECT_EQ(rows_of(*pool, "SELECT NULL AS n, 'text' AS s, -5 AS i, 2.5e0 AS d, '{' AS notjson"),
            R"([{"n":null,"s":"text","i":-5,"d":2.5,"notjson":"{"}])");
  // Parameters: integers by their sign, flags as 1 and 0, arrays as their JSON text.
  EXPECT_EQ(rows_of(*pool,
                    "SELECT ? = 18446744073709551615 AS big, ? < 0 AS neg, ? AS flag, ? AS arr, ? "
                    "IS NULL AS nul",
                    json::array{json::value(18446744073709551615ULL), -1, true, json::array{1, "x"},
                                nullptr}),
            R"([{"big":1,"neg":1,"flag":1,"arr":"[1,\"x\"]","nul":1}])");
  // With duplicate column names the last value wins but keeps the first one's place: id is 3 and
  // still precedes other.
  EXPECT_EQ(rows_of(*pool, "SELECT 1 AS id, 2 AS other, 3 AS id"), R"([{"id":3,"other":2}])");
  EXPECT_EQ(rows_of(*pool, "SELECT 1 AS id, 3 AS id", {}, RowsForm::Text), R"([{"id":3}])");
  EXPECT_EQ(rows_of(*pool, "SELECT 1 FROM kinds WHERE 1 = 0", {}, RowsForm::Text), "[]");
  EXPECT_EQ(rows_of(*pool, "SELECT ?", {}),
            "error: query failed: the statement takes 1 parameters but 0 were given");
  // The first 43 characters end just inside the server's message, whose later wording differs
  // between servers.
  EXPECT_EQ(rows_of(*pool, "SELEC 1").substr(0, 43), "error: query failed: You have an error in y");
  // A session survives its failures.
  EXPECT_EQ(rows_of(*pool, "SELECT 2 AS v"), R"([{"v":2}])");
}

TEST(MysqlDriver, CheckoutWaitsAtMostTheTimeout) {
  REQUIRE_MYSQL_URL(url);
  auto db = mysql_entry(url);
  db.max_open_conns = 1;
  // The limit covers the wait for a session, not the statement: the holder runs for a second and
  // still succeeds.
  db.timeout = json::value("300ms");
  auto pool = run(build_mysql_pool(db, RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  auto [slow, waiting] = run([&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto holder = run_mysql_statement(*pool, "SELECT SLEEP(1) AS s", {}, RowsForm::Text);
    // The closure needs a name because its coroutine reads the captured pool after suspending; a
    // temporary closure would be gone by then.
    auto waiter = [&]() -> boost::asio::awaitable<std::expected<RowSink, std::string>> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(50));
      // The 50 ms delay lets the holder take the only session first. The waiter then gives up at
      // about 350 ms, well before the holder finishes at 1000 ms.
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return co_await run_mysql_statement(*pool, "SELECT 1", {}, RowsForm::Text);
    };
    auto op = waiter();
    auto text_of = [](boost::asio::awaitable<std::expected<RowSink, std::string>> statement)
        -> boost::asio::awaitable<std::string> {
      auto rows = co_await std::move(statement);
      co_return rows ? rows->take_text() : rows.error();
    };
    std::vector<boost::asio::awaitable<std::string>> both;
    both.push_back(text_of(std::move(holder)));
    both.push_back(text_of(std::move(op)));
    auto joining = core::join_all(co_await boost::asio::this_coro::executor, std::move(both));
    auto joined = co_await std::move(joining);
    co_return std::pair{std::move(joined.results[0]), std::move(joined.results[1])};
  }());
  EXPECT_EQ(slow, R"([{"s":0}])");
  EXPECT_EQ(waiting, "mysql pool checkout timed out");
}

// A statement whose caller stops waiting (its action's time-out) is ended on the spot: the
// session it held is given up and the pool goes on with a new one.
TEST(MysqlDriver, AStatementGivenUpMidwayLeavesThePoolWorking) {
  REQUIRE_MYSQL_URL(url);
  auto db = mysql_entry(url);
  // With a single slot, the closing SELECT can succeed only if the abandoned statement no longer
  // occupies it.
  db.max_open_conns = 1;
  auto pool = run(build_mysql_pool(db, RunMode::Server));
  ASSERT_TRUE(pool) << pool.error();
  const auto started = std::chrono::steady_clock::now();
  auto given_up = run(core::with_timeout(
      run_mysql_statement(*pool, "SELECT SLEEP(5) AS s", {}, RowsForm::Text),
      std::chrono::milliseconds(300)));
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "given up after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_FALSE(given_up);
  // Three seconds leaves room for a slow machine yet stays under the five-second sleep, so passing
  // shows the statement was not waited out.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(rows_of(*pool, "SELECT 1 AS v"), R"([{"v":1}])");
}

// The connect's limit bounds the connect alone: a statement that takes longer runs to its end,
// over TLS as in the clear.
TEST(MysqlDriver, AConnectLimitNeverBoundsAStatement) {
  REQUIRE_MYSQL_URL(url);
  for (const char* params : {"", "?require_ssl=true&verify_ca=false"}) {
    // The sleep is four times this limit, and SLEEP returns 0 only when it was not interrupted.
    const std::chrono::milliseconds limit(500);
    auto pool = run(build_mysql_pool(mysql_entry(url, params), RunMode::Server, limit));
    ASSERT_TRUE(pool) << params << ": " << pool.error();
    EXPECT_EQ(rows_of(*pool, "SELECT SLEEP(2) AS s"), R"([{"s":0}])") << params;
  }
}

TEST(MysqlDriver, RequestValuesAreBound) {
  REQUIRE_MYSQL_URL(url);
  StatementCall call;
  // The URL is pasted into JSON text unescaped, so it must hold no quotes or backslashes.
  call.configuration = testing::config_from(
      R"({"name":"cfg","interfaces":{},"global":{"databases":{"main":{"driver":"mysql","conn_string":")" +
      url + R"("}}}})");
  call.mode = RunMode::Server;
  // Returns one value per marker, in the order received, since values are matched to placeholders
  // by position.
  call.markers = [](std::vector<MarkerValue> markers)
      -> boost::asio::awaitable<std::expected<std::vector<json::value>, std::string>> {
    std::vector<json::value> out;
    for (const auto& m : markers) {
      if (m.as_text) {
        std::string t = m.text;
        // A marker inside a literal arrives with the text around it, and only its 10 characters
        // are replaced: %a|body::q|% becomes %o' OR '1'='1%.
        t.replace(t.find("a|body::q|"), 10, "o' OR '1'='1");
        out.emplace_back(t);
      } else {
        out.emplace_back(m.text == "a|body::name|" ? "x'); DROP TABLE people; --" : "1 OR 1=1");
      }
    }
    co_return out;
  };
  auto act = [&](std::string query, json::array params = {}) {
    config::Action action;
    action.database = "main";
    action.query = std::move(query);
    // Params stay unset when there are none, so queries without them take the path of an action
    // that never declared any.
    if (!params.empty()) action.params = std::vector<json::value>(params.begin(), params.end());
    auto r = run(execute_db_action(call, action));
    return r ? ::corvane::json::to_text(*r) : "error: " + r.error();
  };
  ASSERT_EQ(act("DROP TABLE IF EXISTS people"), "[]");
  ASSERT_EQ(act("CREATE TABLE people (id INT, name TEXT)"), "[]");
  EXPECT_EQ(act("INSERT INTO people VALUES (?, a|body::name|)", json::array{1}), "[]");
  // Spliced into the SQL, either value could make the condition true and return the row; bound,
  // both are plain text that matches no name.
  EXPECT_EQ(act("SELECT name FROM people WHERE name = a|body::id| OR name LIKE \"%a|body::q|%\""),
            "[]");
  // One row with the hostile name intact shows that the table survived and the value was stored
  // verbatim.
  EXPECT_EQ(act("SELECT count(*) AS n, min(name) AS name FROM people"),
            R"([{"n":1,"name":"x'); DROP TABLE people; --"}])");
}

}  // namespace
}  // namespace corvane::databases
