#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "config/types/database.hpp"
#include "config/types/document_operation.hpp"
#include "core/node_environment.hpp"
#include "databases/drivers.hpp"
#include "databases/registry.hpp"
#include "databases/mongo_peer.hpp"
#include "databases/mongodb/mongo_connect.hpp"
#include "databases/mssql/mssql_driver.hpp"
#include "databases/mysql/mysql_connection.hpp"
#include "databases/mysql/mysql_driver.hpp"
#include "databases/mysql/mysql_url.hpp"
#include "databases/sqlite/sqlite_driver.hpp"
#include "databases/statement.hpp"
#include "support.hpp"
#include "support/egress_policy_scope.hpp"
#include "support/tls_front.hpp"
#include "tds_peer.hpp"

namespace corvane::databases {
namespace {

using corvane::testing::EgressPolicyScope;
using corvane::testing::EnvironmentScope;
using testing::run;

constexpr std::string_view kEgress = ", which a run on this node may not reach (CORVANE__EGRESS)";
constexpr std::string_view kNoUser =
    "the entry names no user, and a run on this node never logs in as the node's own user "
    "(CORVANE__EGRESS)";
constexpr std::string_view kSocket =
    ": the node's own sockets are not for a run on this node (CORVANE__EGRESS)";

config::Database entry(std::string driver, std::string conn_string) {
  config::Database db;
  db.driver = std::move(driver);
  db.conn_string = std::move(conn_string);
  return db;
}

// The failure of the driver's pool for the entry, or "connected".
std::string outcome(const config::Database& db, RunMode mode) {
  auto built = run(find_driver(*db.driver)->build(db, mode, std::nullopt));
  return built ? "connected" : built.error();
}

TEST(RunEgress, EveryDriverRefusesWhatARunMayNotReach) {
  EgressPolicyScope policy("public");
  const std::string loopback = ": a loopback address" + std::string(kEgress);
  struct Case {
    config::Database db;
    RunMode mode;
    std::string expected;  // what the failure text holds
  } cases[] = {
      {entry("postgres", "postgres://u:p@127.0.0.1:5432/db"), RunMode::ManagedServer,
       "postgres connect failed: refused to connect to 127.0.0.1 port 5432" + loopback},
      {entry("postgres", "host=/run/postgresql user=u password=p"), RunMode::ManagedServer,
       "refused to connect to the Unix domain socket /run/postgresql" + std::string(kSocket)},
      {entry("mysql", "mysql://u:p@127.0.0.1:3306/db"), RunMode::ManagedServer,
       "mysql connect failed: refused to connect to 127.0.0.1 port 3306" + loopback},
      // To the connector "localhost" is its Unix socket; to the policy a name like any other.
      {entry("mysql", "mysql://u:p@localhost/db"), RunMode::ManagedServer,
       "localhost resolves only to addresses a run may not reach: refused to connect to "
       "127.0.0.1 port 3306" + loopback},
      {entry("mysql", "mysql://u:p@db.example/db?socket=/run/mysqld/mysqld.sock"),
       RunMode::ManagedServer,
       "refused to connect to the Unix domain socket /run/mysqld/mysqld.sock" +
           std::string(kSocket)},
      {entry("mssql", "Server=127.0.0.1,1433;User Id=u;Password=p"), RunMode::ManagedServer,
       "refused to connect to 127.0.0.1 port 1433" + loopback},
      {entry("mssql", "Server=db.example;Database=x"), RunMode::ManagedServer,
       "the entry names no user: without one the client would log in with the node's Kerberos "
       "credentials, which a run on this node never uses (CORVANE__EGRESS)"},
      {entry("mongodb", "mongodb://u:p@169.254.169.254:27017"), RunMode::ManagedServer,
       "refused to connect to 169.254.169.254 port 27017: a cloud metadata address" +
           std::string(kEgress)},
      {entry("mongodb", "mongodb://u:p@%2Ftmp%2Fmongodb-27017.sock"), RunMode::ManagedServer,
       "refused to connect to the Unix domain socket /tmp/mongodb-27017.sock" +
           std::string(kSocket)},
      // No login the client would make of the node's own: none at all, Kerberos, its key files.
      {entry("mysql", "mysql://db.example:3306/db"), RunMode::ManagedServer, std::string(kNoUser)},
      {entry("mongodb", "mongodb://db.example:27017"), RunMode::ManagedServer,
       std::string(kNoUser)},
      {entry("mongodb", "mongodb://db.example/?authMechanism=MONGODB-AWS"),
       RunMode::ManagedServer, std::string(kNoUser)},
      {entry("mongodb", "mongodb://u@db.example/?authMechanism=GSSAPI"), RunMode::ManagedServer,
       "authMechanism GSSAPI logs in with the node's Kerberos credentials, which a run on this "
       "node never uses (CORVANE__EGRESS)"},
      {entry("mongodb",
             "mongodb://u@db.example/?authMechanism=MONGODB-X509&tls=true&"
             "tlsCertificateKeyFile=/etc/ssl/private/node.pem"),
       RunMode::ManagedServer,
       "tlsCertificateKeyFile names a key file of the node's, which a run on this node never "
       "uses (CORVANE__EGRESS)"},
      {entry("sqlite", "/tmp/corvane-egress.db"), RunMode::ManagedServer,
       "SQLite is not supported in managed mode"},
      // A self-hosted node that sets the policy: its runs open no file of the node's either.
      {entry("sqlite", "sqlite:///tmp/corvane-egress.db"), RunMode::Server,
       "the SQLite database /tmp/corvane-egress.db is a file of the node's, which a run on this "
       "node may not open (CORVANE__EGRESS); only an in-memory database (:memory:) may be used"},
      {entry("sqlite", ":memory:"), RunMode::Server, "connected"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.db, c.mode);
    EXPECT_NE(got.find(c.expected), std::string::npos) << *c.db.conn_string << "\n" << got;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/corvane-egress.db"));
}

TEST(RunEgress, AManagedActionFailsWithTheRefusal) {
  EgressPolicyScope policy("public");
  StatementCall call;
  call.organization = "org-egress";
  call.mode = RunMode::ManagedServer;
  call.configuration = testing::config_from(
      R"({"name":"cfg","interfaces":{},"global":{"databases":{"main":{"driver":"postgres",)"
      R"("conn_string":"postgres://app:s3cret-pw@127.0.0.1:5432/orders"}}}})");
  auto done =
      run(execute_db_action(call, testing::action_of(R"({"database":"main","query":"SELECT 1"})")));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "postgres connect failed: refused to connect to 127.0.0.1 port 5432: "
                          "a loopback address" + std::string(kEgress));
}

// On a self-hosted node that sets the policy, an action on a refused entry gives the refusal
// after the text it always gave; other failures keep the driver's text in the log.
TEST(RunEgress, ASelfHostedActionFailsWithTheRefusal) {
  EgressPolicyScope policy("public");
  auto config = testing::config_from(
      R"({"name":"cfg","interfaces":{},"global":{"databases":{)"
      R"("pg":{"driver":"postgres","conn_string":"postgres://app:pw@127.0.0.1:5432/orders"},)"
      R"("file":{"driver":"sqlite","conn_string":"/tmp/corvane-egress-registry.db"}}}})");
  DatabaseRegistry registry;
  EXPECT_EQ(run(get_or_connect_database("pg", *config, RunMode::Server, registry)).error(),
            "unable to establish DB connection for: pg: postgres connect failed: refused to "
            "connect to 127.0.0.1 port 5432: a loopback address" +
                std::string(kEgress));
  const std::string file = run(get_or_connect_database("file", *config, RunMode::Cli, registry))
                               .error();
  EXPECT_TRUE(file.starts_with("unable to establish DB connection for: file: "));
  EXPECT_NE(file.find("the SQLite database /tmp/corvane-egress-registry.db is a file of the "
                      "node's, which a run on this node may not open (CORVANE__EGRESS)"),
            std::string::npos)
      << file;
  EXPECT_FALSE(std::filesystem::exists("/tmp/corvane-egress-registry.db"));
}

TEST(RunEgress, SqliteAttachesNoFileOfTheNodes) {
  EgressPolicyScope policy("public");
  auto pools = run(build_sqlite_pools(entry("sqlite", ":memory:"), RunMode::Server));
  ASSERT_TRUE(pools) << pools.error();
  for (std::string sql : {"ATTACH DATABASE '/tmp/corvane-egress-attach.db' AS node",
                          "VACUUM INTO '/tmp/corvane-egress-attach.db'"}) {
    auto done = run(run_sqlite_statement(*pools, sql, {}, RowsForm::Objects));
    ASSERT_FALSE(done) << sql;
    EXPECT_NE(done.error().find("too many attached databases"), std::string::npos)
        << done.error();
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/corvane-egress-attach.db"));
}

// The port of the test server's URL, mysql://corvane:corvane@127.0.0.1:PORT/corvane.
std::string port_of(const std::string& url) {
  const auto slash = url.rfind('/');
  const auto colon = url.rfind(':', slash);
  return url.substr(colon + 1, slash - colon - 1);
}

std::string simple_outcome(const std::string& url, std::string sql) {
  return run([&]() -> boost::asio::awaitable<std::string> {
    auto options = parse_mysql_url(url);
    if (!options) co_return options.error();
    auto executor = co_await boost::asio::this_coro::executor;
    auto connecting = MysqlConnection::connect(executor, *options);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return "connect: " + connection.error();
    auto running = (*connection)->simple(std::move(sql));
    auto done = co_await std::move(running);
    co_return done ? std::string("done") : done.error();
  }());
}

TEST(RunEgress, MysqlTakesNothingOfTheNodes) {
  REQUIRE_MYSQL_URL(url);
  const std::string port = port_of(url);
  EnvironmentScope password("MYSQL_PWD", "corvane");
  EnvironmentScope tcp_port("MYSQL_TCP_PORT", port);
  const std::string load = "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE corvane_infile";
  ASSERT_EQ(simple_outcome(url, "CREATE TABLE IF NOT EXISTS corvane_infile (t TEXT)"), "done");
  // Without the policy the server may ask for any file the node can read, and gets it.
  EXPECT_EQ(simple_outcome(url, load), "done");

  EgressPolicyScope policy("public", "127.0.0.1:" + port);
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"mysql://corvane@127.0.0.1:" + port + "/corvane", "mysql connect failed: Access denied"},
      {"mysql://corvane:@127.0.0.1:" + port + "/corvane", "mysql connect failed: Access denied"},
      // Port 0 is not the connector's default, which MYSQL_TCP_PORT would give.
      {"mysql://corvane:corvane@127.0.0.1:0/corvane",
       "refused to connect to 127.0.0.1 port 3306" + std::string(": a loopback address") +
           std::string(kEgress)},
      // An allowed "localhost" is reached over TCP at the address that was checked.
      {"mysql://corvane:corvane@localhost:" + port + "/corvane", "connected"},
      {url, "connected"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(entry("mysql", c.url), RunMode::ManagedServer);
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.url << "\n" << got;
  }
  const std::string refused = simple_outcome(url, load);
  EXPECT_NE(refused, "done");
  EXPECT_NE(refused.find("disabled the local infile capability"), std::string::npos) << refused;
}

config::Database tds_entry(std::uint16_t port) {
  config::Database db;
  db.driver = "mssql";
  db.host = "127.0.0.1";
  db.port = port;
  db.user = "app";
  db.pass = "secret";
  db.params = "encrypt=danger_plaintext";
  return db;
}

TEST(RunEgress, MssqlGoesOnlyWhereTheCheckLetItAndDumpsNothing) {
  testing::TempDir dir;
  const std::string dump = dir.file("tds.dump");
  EnvironmentScope tdsdump("TDSDUMP", dump);
  testing::TdsPeer target({.encryption = 0x02});
  testing::TdsPeer router({.encryption = 0x02, .route_to = target.port()});
  testing::TdsPeer direct({.encryption = 0x02});
  EgressPolicyScope policy("public", "127.0.0.1:" + std::to_string(router.port()) +
                                         ",127.0.0.1:" + std::to_string(direct.port()));
  // As the program does at start-up where the policy checks a run's connections.
  core::withhold_node_environment();
  EXPECT_EQ(outcome(tds_entry(direct.port()), RunMode::ManagedServer), "connected");
  ASSERT_EQ(direct.sessions().size(), 1u);
  EXPECT_EQ(direct.sessions()[0].batches, std::vector<std::string>{"SELECT 1"});
  // The server routes the client to an address the run may not reach: no statement goes there.
  const std::string routed = outcome(tds_entry(router.port()), RunMode::ManagedServer);
  EXPECT_NE(routed.find("refused to connect to 127.0.0.1 port " + std::to_string(target.port()) +
                        ": a loopback address" + std::string(kEgress)),
            std::string::npos)
      << routed;
  // The client never connected there: it was refused as it connected.
  EXPECT_TRUE(target.sessions().empty());
  EXPECT_FALSE(std::filesystem::exists(dump));
}

// The streams the node opens for the client carry its TLS as the client's own would: the
// certificate checked against the CA the string names and for the host's name.
TEST(RunEgress, MongodbStreamsOfThePolicyCarryTls) {
  testing::TempDir dir;
  const std::filesystem::path certs = dir.file("");
  ASSERT_TRUE(corvane::testing::make_test_certificates(certs));
  testing::MongoPeer peer;
  corvane::testing::TlsFront tls(peer.port(), certs / "server.crt", certs / "server.key");
  const std::string port = std::to_string(tls.port());
  EgressPolicyScope policy("public", "127.0.0.1:" + port);
  const std::string base = "mongodb://app:secret@localhost:" + port +
                           "/?serverSelectionTimeoutMS=3000&connectTimeoutMS=3000"
                           "&authMechanism=PLAIN&authSource=%24external&tls=true";
  auto trusted = run(connect_mongodb(
      entry("mongodb", base + "&tlsCAFile=" + (certs / "ca.crt").string()),
      RunMode::ManagedServer));
  EXPECT_TRUE(trusted) << trusted.error();
  EXPECT_FALSE(peer.commands("ping").empty());
  // Without the CA the certificate is not trusted: no login goes over that stream.
  const auto logins = peer.commands("saslStart").size();
  auto untrusted = run(connect_mongodb(entry("mongodb", base), RunMode::ManagedServer));
  EXPECT_FALSE(untrusted);
  EXPECT_EQ(peer.commands("saslStart").size(), logins);
}

TEST(RunEgress, MongodbNeverConnectsToTheServersItMayNotReach) {
  testing::MongoPeer peer;
  testing::MongoPeer member;  // a server of the node's that the primary names
  const std::string self = "127.0.0.1:" + std::to_string(peer.port());
  EgressPolicyScope policy("public", self);
  auto alone = run(connect_mongodb(entry("mongodb", peer.login_url()), RunMode::ManagedServer));
  EXPECT_TRUE(alone) << alone.error();
  // The primary names a member the run may not reach: the client never connects to it, neither
  // for an operation nor for its monitor, and is used no more.
  const std::string other = "127.0.0.1:" + std::to_string(member.port());
  peer.announce_members({self, other});
  const std::string refused = "refused to connect to 127.0.0.1 port " +
                              std::to_string(member.port()) + ": a loopback address" +
                              std::string(kEgress);
  auto found = run(connect_mongodb(entry("mongodb", peer.login_url() + "&replicaSet=rs"),
                                   RunMode::ManagedServer));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "MongoDB connection failed: " + refused);
  // Nor did the monitor, in the time it had before the client was given up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(member.connections(), 0u);
}

}  // namespace
}  // namespace corvane::databases
