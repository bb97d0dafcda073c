#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>

#include <boost/url/parse.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "config/types/action.hpp"
#include "core/join_all.hpp"
#include "databases/conn_text.hpp"
#include "databases/connect_limit.hpp"
#include "databases/organization_connections.hpp"
#include "databases/registry.hpp"
#include "databases/run_log.hpp"
#include "support.hpp"
#include "support/loopback_listener.hpp"

namespace corvane::databases {
namespace {

using testing::event_fields;
using testing::LogLines;
using testing::run;
namespace json = boost::json;

std::string sqlite_db(const std::string& name, const std::string& path,
                      const std::string& driver = "sqlite", const std::string& extra = "") {
  return "\"" + name + "\":{\"driver\":\"" + driver + "\",\"conn_string\":\"" + path + "\"" +
         extra + "}";
}

std::shared_ptr<const config::IntegrationConfig> config_with(const std::string& databases) {
  return testing::config_from(R"({"name":"cfg","interfaces":{},"global":{"databases":{)" +
                              databases + "}}}");
}

TEST(Registry, StartUpPassConnectsEachDistinctEntryOnce) {
  testing::TempDir dir;
  const std::string file = dir.file("shared.db");
  auto first = config_with(sqlite_db("main", file) + "," + sqlite_db("copy", file) + "," +
                           sqlite_db("hosted", "a|cx_var::DB_URL|") + "," +
                           sqlite_db("cased", file, "SQLite") + "," +
                           sqlite_db("broken", dir.file("missing/dir.db")));
  // The same entry in a later configuration with other pool limits is the same connection.
  auto second = config_with(sqlite_db("main", file, "sqlite", ",\"max_open_conns\":1"));
  auto empty = testing::config_from(R"({"name":"none","interfaces":{}})");

  DatabaseRegistry registry;
  LogLines::get().clear();
  run(connect_configuration_databases(RunMode::Server, {first, empty, second}, registry));
  EXPECT_EQ(registry.size(), 2u);  // main and copy: the name is part of the identity
  ASSERT_EQ(event_fields("establishing db connections").size(), 1u);
  auto identical =
      event_fields("identical db connection already collected from a prior config");
  ASSERT_EQ(identical.size(), 1u);
  EXPECT_EQ(identical[0].at("db_key"), "main");
  auto hosted = event_fields("hosted variable not ready, connect later");
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].at("conn_str"), "a|cx_var::DB_URL|");
  auto unsupported = event_fields("db driver unsupported");
  ASSERT_EQ(unsupported.size(), 1u);
  EXPECT_EQ(unsupported[0].at("driver"), "SQLite");
  EXPECT_EQ(unsupported[0].at("level"), "ERROR");
  auto failed = event_fields("DB connection failed at startup");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("db_name"), "broken");
  EXPECT_TRUE(failed[0].at("error").as_string().starts_with("sqlite connect failed: "));

  // A managed mode only empties the registry.
  run(connect_configuration_databases(RunMode::ManagedServer, {first}, registry));
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, OnDemandConnectionIsCachedAndFailuresAreNot) {
  testing::TempDir dir;
  auto config = config_with(
      sqlite_db("main", "sqlite://" + dir.file("od.db") + "?password=hunter2-and-more") + "," +
      sqlite_db("cased", dir.file("x.db"), "Sqlite") + "," +
      sqlite_db("broken", dir.file("missing/dir.db")));
  DatabaseRegistry registry;
  LogLines::get().clear();
  auto made = run(get_or_connect_database("main", *config, RunMode::Cli, registry));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->driver, "sqlite");
  EXPECT_FALSE(made->org_uuid);
  EXPECT_EQ(
      event_fields("Database connection not found at startup, attempting on-demand connection")
          .size(),
      1u);
  auto attempt = event_fields("Attempting on-demand DB connection with current config");
  ASSERT_EQ(attempt.size(), 1u);
  const std::string start(attempt[0].at("conn_str_start").as_string());
  EXPECT_EQ(start.size(), 30u);
  EXPECT_EQ(start.find("hunter2"), std::string::npos);
  EXPECT_EQ(event_fields("On-demand database connection established and cached").size(), 1u);

  LogLines::get().clear();
  auto again = run(get_or_connect_database("main", *config, RunMode::Cli, registry));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last_used, made->last_used);  // the same record
  // A registered connection is used without another attempt.
  EXPECT_TRUE(event_fields("Attempting on-demand DB connection with current config").empty());

  EXPECT_EQ(run(get_or_connect_database("cased", *config, RunMode::Cli, registry)).error(),
            "unable to establish DB connection for: cased");
  EXPECT_EQ(event_fields("db driver unsupported")[0].at("driver"), "Sqlite");
  for (int attempt_number = 0; attempt_number < 2; ++attempt_number) {
    EXPECT_EQ(run(get_or_connect_database("broken", *config, RunMode::Cli, registry)).error(),
              "unable to establish DB connection for: broken");
  }
  EXPECT_EQ(event_fields("on-demand db conn failed").size(), 2u);  // tried again each time
  EXPECT_EQ(registry.size(), 1u);

  EXPECT_EQ(run(get_or_connect_database("nope", *config, RunMode::Cli, registry)).error(),
            "unable to find database config: nope");
  auto bare = testing::config_from(R"({"name":"bare","interfaces":{}})");
  EXPECT_EQ(run(get_or_connect_database("main", *bare, RunMode::Cli, registry)).error(),
            "no global config defined: database 'main' needs an entry under `global.databases`");
  auto no_databases = testing::config_from(R"({"name":"nd","interfaces":{},"global":{}})");
  EXPECT_EQ(run(get_or_connect_database("main", *no_databases, RunMode::Cli, registry)).error(),
            "no databases defined: database 'main' needs an entry under `global.databases`");
}

config::Action database_action(std::optional<std::string> name) {
  config::Action action;
  action.database = std::move(name);
  action.query = "SELECT 1";
  return action;
}

// No run resolves an entry's settings: a marker the configuration-wide pass left in one resolves
// to nothing, and no road opens a file or dials a host under its text. Each setting that goes
// into a connection is named in the failure.
TEST(Registry, AnEntryHoldingAMarkerThatResolvedToNothingIsNeverOpened) {
  testing::TempDir dir;
  const std::string file = dir.file("a|env::NOTES_DB|");
  const std::pair<std::string, std::string> entries[] = {
      {sqlite_db("lite", file), "global.databases.lite.conn_string: the marker a|env::NOTES_DB|"},
      {R"("pg":{"driver":"postgres","host":"127.0.0.1","user":"u","pass":"a|secret::vault::pw|",)"
       R"("dbname":"d"})",
       "global.databases.pg.pass: the marker a|secret::vault::pw|"},
      {R"("my":{"driver":"mysql","conn_string":"mysql://u:p@127.0.0.1:1/db",)"
       R"("params":"x=a|var::missing|"})",
       "global.databases.my.params: the marker a|var::missing|"},
      {R"("docs":{"driver":"mongodb","conn_string":"mongodb://a|cx_var::MONGO_HOST|:27017"})",
       "global.databases.docs.conn_string: the marker a|cx_var::MONGO_HOST|"},
  };
  std::string databases;
  for (const auto& [entry, message] : entries) databases += (databases.empty() ? "" : ",") + entry;
  auto config = config_with(databases);
  DatabaseRegistry registry;
  LogLines::get().clear();
  run(connect_configuration_databases(RunMode::Server, {config}, registry));
  EXPECT_EQ(registry.size(), 0u);
  // The hosted variable may come with a reload: the start-up pass leaves it for later, quietly.
  const std::string tail = " resolves to nothing; no connection is made with it";
  std::set<std::string> logged;
  for (const auto& fields : event_fields("DB connection failed at startup")) {
    logged.insert(std::string(fields.at("error").as_string()));
  }
  EXPECT_EQ(logged, (std::set<std::string>{entries[0].second + tail, entries[1].second + tail,
                                           entries[2].second + tail}));
  for (const auto& [entry, message] : entries) {
    const std::string name = message.substr(17, message.find('.', 17) - 17);
    EXPECT_EQ(run(get_or_connect_database(name, *config, RunMode::Cli, registry)).error(),
              message + tail);
    EXPECT_EQ(
        run(resolve_action_database("org", database_action(name), *config, RunMode::ManagedServer))
            .error(),
        message + tail);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("a|env::NOTES_DB|")));
  // A bar that opens no reference (a password of "pa|ss|") is the setting's own text.
  config::Database plain;
  plain.pass = "xa|b|c a|b|";
  EXPECT_EQ(unresolved_connection_setting("p", plain), std::nullopt);
}

// A SQLite entry's path holds no marker at all after the file loaded: a run-time marker, which no
// run resolves here, and one that never closes are refused by name like any other, and no file
// of their text is made.
TEST(Registry, ASqlitePathHoldingAnyMarkerIsNeverOpened) {
  testing::TempDir dir;
  const std::string tail = " resolves to nothing; no connection is made with it";
  const std::pair<std::string, std::string> cases[] = {
      {"a|uuid|.db", "global.databases.lite.conn_string: the marker a|uuid|" + tail},
      {"x-a|timestamp|.db", "global.databases.lite.conn_string: the marker a|timestamp|" + tail},
      {"a|body|", "global.databases.lite.conn_string: the marker a|body|" + tail},
      {"a|env::NOTES.db", "global.databases.lite.conn_string: the marker that opens at "
                          "a|env::NOTES.db does not close; no file is opened under it"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto config = config_with(sqlite_db("lite", dir.file(name)));
    DatabaseRegistry registry;
    LogLines::get().clear();
    run(connect_configuration_databases(RunMode::Server, {config}, registry));
    EXPECT_EQ(registry.size(), 0u);
    const auto failed = event_fields("DB connection failed at startup");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].at("error").as_string(), message);
    EXPECT_EQ(run(get_or_connect_database("lite", *config, RunMode::Cli, registry)).error(),
              message);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("")));
  // A bar in a path that opens no marker is the path's own text.
  auto plain = config_with(sqlite_db("lite", dir.file("data|1.db")));
  DatabaseRegistry registry;
  EXPECT_TRUE(run(get_or_connect_database("lite", *plain, RunMode::Cli, registry)));
}

// A connect of an entry waits no longer than the shortest time-out of the actions that name it,
// nested ones included; the default time-out of an action when none does.
TEST(ConnectLimit, TheShortestTimeOutOfTheActionsThatNameTheEntry) {
  struct Case {
    const char* interfaces;
    long long ms;
  } cases[] = {
      {"{}", 45000},
      {R"({"a":{"actions":[{"name":"Q","database":"other","timeout":100}]}})", 45000},
      {R"({"a":{"actions":[{"name":"Q","database":"main"}]}})", 45000},
      {R"({"a":{"actions":[{"name":"Q","database":"main","timeout":"2s"}]},)"
       R"("b":{"actions":[{"name":"R","database":"main","timeout":500},)"
       R"({"name":"S","database":"other","timeout":10}]}})",
       500},
      {R"({"a":{"actions":[{"name":"L","lookup":"l","actions":[)"
       R"({"name":"Q","database":"main","timeout":"1500ms"}]}]}})",
       1500},
  };
  for (const auto& c : cases) {
    auto config = testing::config_from(std::string(R"({"name":"cfg","interfaces":)") +
                                       c.interfaces + "}");
    EXPECT_EQ(entry_connect_limit(*config, "main").count(), c.ms) << c.interfaces;
  }
}

// A managed run's connect step, for entries whose server accepts and never answers, ends with
// each driver's connect failure once the time-out of the actions that use them has passed.
TEST(ConnectLimit, AManagedRunsConnectStepEndsWithinTheActionsTimeOut) {
  corvane::testing::ThreadedListener silent([](int fd) {
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  const std::string port = std::to_string(silent.port());
  const std::pair<const char*, std::string> cases[] = {
      {"mysql", "mysql connect failed: no connection within 500 ms"},
      {"postgres", "postgres connect failed: no connection within 500 ms"},
  };
  for (const auto& [driver, failure] : cases) {
    auto config = testing::config_from(
        std::string(R"({"name":"cfg","interfaces":{"a":{"actions":[)") +
        R"({"name":"Q","database":"main","query":"SELECT 1","timeout":500}]}},)" +
        R"("global":{"databases":{"main":{"driver":")" + driver + R"(","conn_string":")" +
        driver + "://u:p@127.0.0.1:" + port + R"(/db"}}}})");
    const auto started = std::chrono::steady_clock::now();
    auto connected =
        run(connect_organization_databases(*config, "org-silent", RunMode::ManagedServer));
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << driver << ": the connect step took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_FALSE(connected) << driver;
    EXPECT_EQ(connected.error(), failure);
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << driver;
  }
  silent.stop();
}

TEST(ActionDatabase, LookupByRunMode) {
  testing::TempDir dir;
  auto config = config_with(sqlite_db("main", dir.file("mode.db")));
  EXPECT_EQ(
      run(resolve_action_database("org", database_action(std::nullopt), *config, RunMode::Server))
          .error(),
      "unable to find database input");
  EXPECT_EQ(run(resolve_action_database("org", database_action("other"), *config, RunMode::Server))
                .error(),
            "unable to find database connection: other");
  for (RunMode mode : {RunMode::Container, RunMode::Unset}) {
    EXPECT_EQ(run(resolve_action_database("org", database_action("main"), *config, mode)).error(),
              "unknown run mode");
  }
  auto self_hosted =
      run(resolve_action_database("org", database_action("main"), *config, RunMode::Server));
  ASSERT_TRUE(self_hosted) << self_hosted.error();
  EXPECT_FALSE(self_hosted->org_uuid);
  // SQLite refuses the managed modes through the organization's map.
  EXPECT_EQ(
      run(resolve_action_database("org", database_action("main"), *config, RunMode::ManagedServer))
          .error(),
      "SQLite is not supported in managed mode. Please use PostgreSQL, MySQL, or MSSQL.");
}

TEST(OrganizationConnections, DriverRefusals) {
  OrganizationConnections map;
  config::Database db;
  EXPECT_EQ(run(connect_organization_database("o", "x", db, RunMode::ManagedServer, map)).error(),
            "unable to establish connection");
  for (const char* driver : {"Postgres", "postgresql"}) {
    db.driver = driver;
    EXPECT_EQ(run(connect_organization_database("o", "x", db, RunMode::ManagedServer, map)).error(),
              std::string("unsupported driver '") + driver + "'");
  }
  db.driver = "mongodb";
  EXPECT_EQ(run(connect_organization_database("o", "x", db, RunMode::ManagedServer, map)).error(),
            "unable to build db connection string");
  EXPECT_EQ(map.organization_count(), 0u);
}

class OrganizationPg : public ::testing::Test {
 protected:
  // The test server's entry from its URL's parts, so the fields form can be used.
  static config::Database pg_entry(const std::string& url) {
    config::Database db;
    db.driver = "postgres";
    db.conn_string = url;
    return db;
  }
};

TEST_F(OrganizationPg, OneSharedRecordPerOrganizationAndKey) {
  REQUIRE_PG_URL(url);
  OrganizationConnections map;
  LogLines::get().clear();
  auto first = run(
      connect_organization_database("org-a", "main", pg_entry(url), RunMode::ManagedServer, map));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->org_uuid, "org-a");
  EXPECT_EQ((*first)->conn_string, url);
  EXPECT_EQ(event_fields("Creating new organization map").size(), 1u);
  auto inserted = event_fields("Successfully inserted new connection");
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].at("new_connection_count"), 1);
  EXPECT_EQ(inserted[0].at("total_orgs"), 1);

  (*first)->last_used->store(5);
  LogLines::get().clear();
  auto again = run(
      connect_organization_database("org-a", "main", pg_entry(url), RunMode::ManagedServer, map));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  EXPECT_GT((*first)->last_used->load(), 5u);  // reuse moves the time of last use
  EXPECT_TRUE(event_fields("Successfully inserted new connection").empty());

  auto other = run(
      connect_organization_database("org-b", "main", pg_entry(url), RunMode::ManagedServer, map));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ(map.organization_count(), 2u);
  EXPECT_EQ(map.prune([](const std::string& org, const DatabaseKey&, const DatabaseConnection&) {
    return org == "org-b";
  }),
            1u);
  EXPECT_EQ(map.organization_count(), 1u);
}

TEST_F(OrganizationPg, ConcurrentFirstUsesEndWithOneRecord) {
  REQUIRE_PG_URL(url);
  OrganizationConnections map;
  LogLines::get().clear();
  auto both = run([&]() -> boost::asio::awaitable<std::pair<SharedConnection, SharedConnection>> {
    auto a =
        connect_organization_database("org-c", "main", pg_entry(url), RunMode::ManagedServer, map);
    auto b =
        connect_organization_database("org-c", "main", pg_entry(url), RunMode::ManagedServer, map);
    std::vector<decltype(a)> both;
    both.push_back(std::move(a));
    both.push_back(std::move(b));
    auto joining = core::join_all(co_await boost::asio::this_coro::executor, std::move(both));
    auto joined = co_await std::move(joining);
    auto& x = joined.results[0];
    auto& y = joined.results[1];
    co_return std::pair{x ? *x : nullptr, y ? *y : nullptr};
  }());
  ASSERT_TRUE(both.first && both.second);
  EXPECT_EQ(both.first.get(), both.second.get());
  EXPECT_EQ(event_fields("Successfully inserted new connection").size(), 1u);
  EXPECT_EQ(event_fields("Concurrent insertion detected, using existing connection").size(),
            1u);
}

TEST_F(OrganizationPg, FieldsWithoutPasswordGiveNoConnectionText) {
  REQUIRE_PG_URL(url);
  // The server takes the password from the client's environment, so the pool builds; the record
  // still needs a text made from user, pass and host.
  auto parsed = boost::urls::parse_uri(url);
  ASSERT_TRUE(parsed);
  config::Database db;
  db.driver = "postgres";
  db.host = std::string(parsed->host());
  db.port = static_cast<std::uint16_t>(std::stoi(std::string(parsed->port())));
  db.user = std::string(parsed->user());
  db.dbname = "postgres";
  ::setenv("PGPASSWORD", std::string(parsed->password()).c_str(), 1);
  OrganizationConnections map;
  auto made = run(connect_organization_database("org-d", "main", db, RunMode::ManagedServer, map));
  ::unsetenv("PGPASSWORD");
  EXPECT_EQ(made.error(), "unable to build db connection string");
}

}  // namespace
}  // namespace corvane::databases
