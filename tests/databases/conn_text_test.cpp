#include <gtest/gtest.h>

#include "config/types/database.hpp"
#include "databases/conn_text.hpp"
#include "databases/database_key.hpp"

namespace corvane::databases {
namespace {

config::Database entry(std::optional<std::string> user, std::optional<std::string> pass,
                       std::optional<std::string> host) {
  config::Database db;
  db.user = std::move(user);
  db.pass = std::move(pass);
  db.host = std::move(host);
  return db;
}

TEST(ConnText, MasksEveryPasswordForm) {
  struct Case {
    std::string text, masked;
  } cases[] = {
      {"postgres://app:s3cret@db:5432/sales", "postgres://app:****@db:5432/sales"},
      // An at sign inside the password still leaves nothing of it.
      {"mysql://app:p@ss@db/x?require_ssl=true", "mysql://app:****@db/x?require_ssl=true"},
      {"postgres://app@db/x", "postgres://app@db/x"},
      {"host=db user=app password=s3cret dbname=x", "host=db user=app password=**** dbname=x"},
      {"host=db password='a b''c' port=1", "host=db password=**** port=1"},
      {"Server=tcp:db,1433;User Id=sa;Password=Pa;ss;Database=x",
       "Server=tcp:db,1433;User Id=sa;Password=****;ss;Database=x"},
      {"Server=db;PWD={a;b};Database=x", "Server=db;PWD=****;Database=x"},
      {"jdbc:sqlserver://db:1433;user=sa;password=Secret1;database=x",
       "jdbc:sqlserver://db:1433;user=sa;password=****;database=x"},
      {"mongodb://u:pw@h/?authSource=admin&sslPassword=k",
       "mongodb://u:****@h/?authSource=admin&sslPassword=****"},
      {"sqlite://data/app.db", "sqlite://data/app.db"},
      // Keys that merely end in a password word are not passwords.
      {"host=db mypassword=x", "host=db mypassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_conn_string(c.text), c.masked) << c.text;
}

// A secret is masked where it stands as a whole value, in every form the entry gives it, and
// never where its letters are part of a longer value or word.
TEST(ConnText, SecretsAreMaskedAsWholeValues) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  } cases[] = {
      {"`serverSelectionTimeoutMS` expired: [p] (code 13053)", {"p"},
       "`serverSelectionTimeoutMS` expired: [****] (code 13053)"},
      {"user app with password p may not read shop.people", {"p"},
       "user app with password **** may not read shop.people"},
      {"code 13053, labels: [\"1\"]", {"1"}, "code 13053, labels: [\"****\"]"},
      {"no such host db-1.example.com", {"db"}, "no such host db-1.example.com"},
      {"invalid percent-encoded token: \"se%zzcret\"", {"se%zzcret"},
       "invalid percent-encoded token: \"****\""},
      // The longest first: the decoded form inside the encoded one leaves nothing of either.
      {"p@ss or p%40ss", {"p@ss", "p%40ss"}, "**** or ****"},
      {"pass=x;password=hunter2", {"hunter2"}, "pass=****;password=****"},
      {"s3cret", {"s3cret"}, "****"},
      {"s3crets and my_s3cret", {"s3cret"}, "s3crets and my_s3cret"},
      {"mongodb://u:pw@h/x failed", {}, "mongodb://u:****@h/x failed"},
      {"nothing", {""}, "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text, c.secrets), c.masked) << c.text;
}

TEST(ConnText, EntrySecretsAreEveryFormOfThePassword) {
  auto with = [](std::optional<std::string> pass, std::optional<std::string> conn_string) {
    config::Database db;
    db.pass = std::move(pass);
    db.conn_string = std::move(conn_string);
    return entry_secrets(db);
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(with("p@ss", std::nullopt), (List{"p@ss", "p%40ss"}));
  EXPECT_EQ(with(std::nullopt, "mongodb://u:p%40ss@h/x?authSource=admin"),
            (List{"p%40ss", "p@ss"}));
  EXPECT_EQ(with(std::nullopt, "Server=h;Password='a b';Database=x"), (List{"'a b'", "a b"}));
  EXPECT_EQ(with("", "sqlite://data/app.db"), List{});
}

TEST(ConnText, UrlPartsAreEncodedByTheirOwnSet) {
  EXPECT_EQ(encode_url_part("a@b:c/d#e f"), "a%40b%3Ac%2Fd%23e%20f");
  // The percent sign and the sub-delimiters stay as written.
  EXPECT_EQ(encode_url_part("%;=&+,'()*!$"), "%;=&+,'()*!$");
  EXPECT_EQ(encode_url_part("\xC3\xA9\x7F"), "%C3%A9%7F");
}

TEST(ConnText, OrganizationTextsFromFields) {
  auto db = entry("us@r", "p:w/d", "db");
  db.port = 5432;
  db.dbname = "sales";
  db.params = "sslmode=require";
  EXPECT_EQ(organization_conn_text("postgres", db),
            "postgresql://us%40r:p%3Aw%2Fd@db:5432/sales?sslmode=require");
  db.dbname.reset();
  db.params = "";
  EXPECT_EQ(organization_conn_text("postgres", db), "postgresql://us%40r:p%3Aw%2Fd@db:5432?");
  db.dbname = "sales";
  db.params = "encrypt=true&trust_cert=yes";
  EXPECT_EQ(organization_conn_text("mssql", db),
            "jdbc:sqlserver://us%40r:p%3Aw%2Fd@db:5432;database=sales;encrypt=true;trust_cert=yes");
  db.params.reset();
  db.dbname.reset();
  EXPECT_EQ(organization_conn_text("mssql", db),
            "jdbc:sqlserver://us%40r:p%3Aw%2Fd@db:5432;database=");
  EXPECT_EQ(organization_conn_text("mysql", db), "mysql://us%40r:p%3Aw%2Fd@db:5432");
  // A missing login field, or a driver that stores none, gives no text; conn_string always wins.
  EXPECT_FALSE(organization_conn_text("postgres", entry("u", std::nullopt, "db")));
  EXPECT_FALSE(organization_conn_text("mongodb", entry("u", "p", "db")));
  EXPECT_FALSE(organization_conn_text("sqlite", entry("u", "p", "db")));
  auto with_string = entry(std::nullopt, std::nullopt, std::nullopt);
  with_string.conn_string = "anything";
  EXPECT_EQ(organization_conn_text("sqlite", with_string), "anything");
}

TEST(ConnText, MysqlUrlFromFields) {
  auto db = entry("u", "", "dbhost");
  db.port = 3307;
  db.dbname = "sales";
  db.params = "require_ssl=true";
  EXPECT_EQ(mysql_url_from_database(db), "mysql://u:@dbhost:3307/sales?require_ssl=true");
  EXPECT_FALSE(mysql_url_from_database(entry("u", std::nullopt, "h")));
}

TEST(ConnText, FirstCharsCountsCodePoints) {
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 30), "abc");
}

TEST(DatabaseKey, EveryIdentityFieldCounts) {
  config::Database a = entry("u", "p", "h");
  const DatabaseKey base = database_key("main", a);
  EXPECT_EQ(base, database_key("main", a));
  EXPECT_EQ(DatabaseKeyHash{}(base), DatabaseKeyHash{}(database_key("main", a)));
  EXPECT_NE(base, database_key("other", a));
  config::Database b = a;
  b.host = "h2";
  EXPECT_NE(base, database_key("main", b));
  b = a;
  b.params = "";  // empty differs from absent
  EXPECT_NE(base, database_key("main", b));
  // Pool limits and the driver are not part of the identity.
  b = a;
  b.driver = "mysql";
  b.max_open_conns = 3;
  EXPECT_EQ(base, database_key("main", b));
}

}  // namespace
}  // namespace corvane::databases
