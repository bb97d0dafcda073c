#include <gtest/gtest.h>

#include "config/types/database.hpp"
#include "postgres/pg_conn_string.hpp"
#include "postgres/pg_error.hpp"
#include "postgres/pool_settings.hpp"

namespace corvane::postgres {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

TEST(PgConnString, ParsesBothForms) {
  struct Case {
    std::string text;
    Options options;
  } cases[] = {
      {"postgres://u:p%40ss@db.example:6543/app?sslmode=require&application_name=x",
       {{"user", "u"}, {"password", "p@ss"}, {"host", "db.example"}, {"port", "6543"},
        {"dbname", "app"}, {"sslmode", "require"}, {"application_name", "x"}}},
      {"postgresql://a,b:7/db", {{"host", "a,b"}, {"port", ",7"}, {"dbname", "db"}}},
      {"postgres://[::1]:5/d", {{"host", "::1"}, {"port", "5"}, {"dbname", "d"}}},
      {"host=h port=1 password='a b' dbname = x",
       {{"host", "h"}, {"port", "1"}, {"password", "a b"}, {"dbname", "x"}}},
      {"password='a b\\'c'", {{"password", "a b'c"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pg_conn_string(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->options, c.options) << c.text;
  }
}

TEST(PgConnString, RefusesWhatLibpqWouldNot) {
  for (std::string text : {"host=h bogus=1", "sslmode=verify-full", "password='open",
                           "POSTGRES://u@h/db", "postgres://h/db?sslnegotiation=fast",
                           "host", "postgres://h/db?x"}) {
    config::Database db;
    db.conn_string = text;
    auto cfg = pg_config_from_database(db);
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().starts_with("invalid postgres conn string: ")) << cfg.error();
  }
}

TEST(PgConnString, FieldsWhenNoConnectionString) {
  config::Database db;
  db.conn_string = "";
  auto missing = pg_config_from_database(db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing db host");

  db.host = "h";
  db.user = "u";
  auto cfg = pg_config_from_database(db);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->options, (Options{{"host", "h"}, {"port", "5432"}, {"user", "u"}}));

  db.conn_string = "host=other";  // a connection string wins over the fields
  cfg = pg_config_from_database(db);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->options, (Options{{"host", "other"}}));
}

TEST(PgFailureKinds, SqlstatesAndConnectionTexts) {
  const std::pair<std::string_view, PgFailureKind> states[] = {
      {"08006", PgFailureKind::Unavailable}, {"08001", PgFailureKind::Unavailable},
      {"57P01", PgFailureKind::Unavailable}, {"57P03", PgFailureKind::Unavailable},
      {"53300", PgFailureKind::Unavailable}, {"53100", PgFailureKind::Unavailable},
      {"57014", PgFailureKind::Timeout},     {"23505", PgFailureKind::Server},
      {"23503", PgFailureKind::Server},      {"42P01", PgFailureKind::Server},
      {"57000", PgFailureKind::Server},      {"40001", PgFailureKind::Server},
  };
  for (const auto& [state, kind] : states) EXPECT_EQ(kind_of_sqlstate(state), kind) << state;

  const std::pair<std::string_view, ConnectFailure> texts[] = {
      {"channel binding required, but server did not use channel binding",
       ConnectFailure::ChannelBinding},
      {"channel binding required but not supported by server's authentication request",
       ConnectFailure::ChannelBinding},
      {"timeout expired", ConnectFailure::TimedOut},
      {"connection to server at \"h\" failed: timed out", ConnectFailure::TimedOut},
      {"FATAL:  password authentication failed for user \"u\"", ConnectFailure::BadPassword},
      {"invalid password packet size", ConnectFailure::BadPassword},
      {"FATAL:  database \"x\" does not exist", ConnectFailure::NoDatabase},
      {"FATAL:  role \"x\" does not exist", ConnectFailure::Other},
      {"Connection refused", ConnectFailure::Other},
  };
  for (const auto& [text, kind] : texts) EXPECT_EQ(classify_connect_text(text), kind) << text;
}

TEST(PgConnectHint, FirstMatchingRowWins) {
  config::Database demands;
  demands.conn_string = "postgres://h/d?channel_binding=require";
  config::Database plain;
  const std::string cb = "channel binding required, but server did not use channel binding";
  EXPECT_TRUE(pg_connect_hint(demands, cb).starts_with("the server did not offer SCRAM"));
  EXPECT_EQ(pg_connect_hint(plain, cb), "");
  EXPECT_TRUE(pg_connect_hint(plain, "x timed out").starts_with("no TCP connection"));
  EXPECT_EQ(pg_connect_hint(plain, "password authentication failed for user"),
            "the user or password in the connection string was rejected by the server");
  EXPECT_EQ(pg_connect_hint(plain, "database \"x\" does not exist"),
            "the database named in the connection string does not exist on that server");
  EXPECT_EQ(pg_connect_hint(plain, "role \"x\" does not exist"), "");
}

TEST(PoolSettings, SizesAndDurations) {
  config::Database db;
  auto s = pool_settings_from_database(db, 10);
  EXPECT_EQ(s.max_size, 10u);
  EXPECT_EQ(s.max_idle, 0u);
  db.max_open_conns = 0;
  db.max_idle_conns = 50;
  s = pool_settings_from_database(db, 10);
  EXPECT_EQ(s.max_size, 1u);
  EXPECT_EQ(s.max_idle, 1u);

  using namespace std::chrono_literals;
  struct Case {
    boost::json::value v;
    std::optional<std::chrono::nanoseconds> expected;
  } cases[] = {{300, 300s}, {"300s", 300s}, {"5m", 300s}, {"0", 0s},       {"300", {}},
               {-5, {}},    {2.5, {}},      {true, {}},   {nullptr, {}}, {"5m later", {}}};
  for (const auto& c : cases) {
    db.conn_max_lifetime = c.v;
    EXPECT_EQ(pool_settings_from_database(db, 10).max_lifetime, c.expected) << c.v;
  }
}

TEST(PoolSettings, LifetimeCountsFromCreation) {
  using namespace std::chrono_literals;
  const auto created = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_FALSE(check_max_lifetime(300s, created, created + 299900ms));
  EXPECT_EQ(check_max_lifetime(300s, created, created + 300s), "conn_max_lifetime exceeded");
  EXPECT_FALSE(check_max_lifetime(300s, created, created - 5s));  // clock behind: age zero
  EXPECT_TRUE(check_max_lifetime(0s, created, created));
}

}  // namespace
}  // namespace corvane::postgres
