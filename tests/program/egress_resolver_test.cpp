// Where a database client library resolves a name and connects by itself (FreeTDS for SQL
// Server, MariaDB Connector/C, the MongoDB client's monitors and SRV lookups), a tenant's
// connection still goes only to an address the egress policy checked. Through a managed node
// whose resolver is a DNS server of the test's own: names that answer a public address first and
// the node's loopback after, an SRV record and a replica-set member that lead to the node's
// listeners; none of them is ever connected to, and each entry fails with the policy's refusal.
// Then what the node's environment says (libpq's service, time zone and date style, MariaDB
// Connector/C's password and login, the TLS key log) stays the node's, an entry without a user is
// refused, and an allowed network holding the node's own addresses does not open them. And a
// self-hosted node that sets the policy fails a refused entry's action with the refusal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "databases/mongo_peer.hpp"
#include "program/owner_nodes.hpp"
#include "support/loopback_server.hpp"
#include "support/own_address.hpp"
#include "support/service_env.hpp"
#include "support/test_resolver.hpp"
#include "support/tls_front.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEgress = ", which a run on this node may not reach (CORVANE__EGRESS)";

std::string loopback_refusal(int port) {
  return "refused to connect to 127.0.0.1 port " + std::to_string(port) + ": a loopback address" +
         std::string(kEgress);
}

// A listener of the node's that no connection of a run may reach: it counts what it accepts.
struct NodeListener {
  FakeServer server{[](const SeenRequest&, Connection& c) { c.reply(200, "the node's"); }};
  int port() const { return server.port(); }
  std::size_t accepted() const { return server.accepted(); }
};

// An interface that runs one statement (or a MongoDB find) on a database entry of its own.
void add_entry(bj::object& interfaces, bj::object& databases, const std::string& route,
               bj::object entry, std::string statement = "SELECT 1") {
  const bool mongo = entry["driver"].as_string() == "mongodb";
  databases[route] = std::move(entry);
  bj::object action = database_action(route, mongo, std::move(statement));
  action["name"] = "Out";
  interfaces[route] = posted(route.c_str(), bj::array{std::move(action)});
}


TEST(EgressResolver, NoDriverConnectsWhereATurningNameOrAServerItFindsLeads) {
  if (!private_resolver_supported()) GTEST_SKIP() << "no mount namespace for a resolver of its own";
  TestResolver resolver;
  if (!resolver.listening()) GTEST_SKIP() << "port 53 of a loopback address is not free to bind";
  TwoOrganizations n;
  if (!n.prepare()) return;
  NodeListener sql_server, mysql, mongo, srv_target, member;
  databases::testing::MongoPeer seed;
  const std::string seed_address = "127.0.0.1:" + std::to_string(seed.port());
  seed.announce_members({seed_address, "127.0.0.1:" + std::to_string(member.port())});
  // Public addresses of the documentation range: checked, never connected to.
  resolver.turn("turn-mssql.corvane.test", "203.0.113.7", "127.0.0.1");
  resolver.turn("turn-mysql.corvane.test", "203.0.113.8", "127.0.0.1");
  resolver.turn("turn-mongo.corvane.test", "203.0.113.9", "127.0.0.1");
  resolver.srv("_mongodb._tcp.cluster.corvane.test", "db1.corvane.test", srv_target.port());
  resolver.answer("db1.corvane.test", {"127.0.0.1"});

  const std::string quick = "serverSelectionTimeoutMS=3000&connectTimeoutMS=2000";
  bj::object interfaces, databases;
  // The certificate is checked for the name (the defaults of both), so the library is given
  // the name and resolves it itself.
  add_entry(interfaces, databases, "mssql",
            {{"driver", "mssql"},
             {"conn_string", "Server=turn-mssql.corvane.test," + std::to_string(sql_server.port()) +
                                 ";User Id=sa;Password=guess"}});
  add_entry(interfaces, databases, "mysql",
            {{"driver", "mysql"},
             {"conn_string", "mysql://app:guess@turn-mysql.corvane.test:" +
                                 std::to_string(mysql.port()) + "/db?require_ssl=true"}});
  add_entry(interfaces, databases, "mongo_seed",
            {{"driver", "mongodb"},
             {"conn_string", "mongodb://app:guess@turn-mongo.corvane.test:" +
                                 std::to_string(mongo.port()) + "/?" + quick}});
  add_entry(interfaces, databases, "mongo_srv",
            {{"driver", "mongodb"},
             {"conn_string", "mongodb+srv://app:guess@cluster.corvane.test/?" + quick}});
  add_entry(interfaces, databases, "mongo_member",
            {{"driver", "mongodb"}, {"conn_string", seed.login_url() + "&replicaSet=rs"}});
  bj::object root{{"global", {{"databases", databases}}}};
  n.deploy(configuration("turning", std::move(interfaces), std::move(root)), n.a.uuid);
  if (!n.start({{"CORVANE__EGRESS_ALLOW", seed_address}},
               private_resolver_child(resolver, n.dir.path() / "resolv.conf")))
    return;

  const std::pair<const char*, int> cases[] = {
      {"mssql", sql_server.port()}, {"mysql", mysql.port()},        {"mongo_seed", mongo.port()},
      {"mongo_srv", srv_target.port()}, {"mongo_member", member.port()},
  };
  for (const auto& [route, port] : cases) {
    const auto answer = call("POST", "/" + n.a.uuid + "/production/" + route, {}, "{}");
    EXPECT_NE(answer.body.find(loopback_refusal(port)), std::string::npos)
        << route << ": " << answer.status << " " << answer.body;
  }
  // The libraries asked again, and were answered the node's loopback.
  EXPECT_GE(resolver.queries("turn-mssql.corvane.test"), 2);
  EXPECT_GE(resolver.queries("turn-mysql.corvane.test"), 2);
  EXPECT_GE(resolver.queries("turn-mongo.corvane.test"), 2);
  EXPECT_GE(resolver.queries("db1.corvane.test"), 1);
  // The clients' monitors go on trying in the background: time for a few rounds.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(sql_server.accepted(), 0u) << "SQL Server";
  EXPECT_EQ(mysql.accepted(), 0u) << "MySQL with TLS";
  EXPECT_EQ(mongo.accepted(), 0u) << "a MongoDB seed and its monitor";
  EXPECT_EQ(srv_target.accepted(), 0u) << "a MongoDB SRV target";
  EXPECT_EQ(member.accepted(), 0u) << "a replica-set member the primary names";
  if (::testing::Test::HasFailure()) ADD_FAILURE() << n.node->out() << n.node->err();
}

TEST(EgressResolver, TheNodesIdentityEnvironmentAndAddressesStayTheNodes) {
  const auto pg_url = service_env("CORVANE_TEST_PG_URL");
  const auto mysql_url = service_env("CORVANE_TEST_MYSQL_URL");
  if (!pg_url || !mysql_url) {
    if (test_services_required()) FAIL() << "the test services are missing";
    GTEST_SKIP() << "the test services are missing";
  }
  TwoOrganizations n;
  if (!n.prepare()) return;
  NodeListener holder;
  // The node's own connections name this service of its environment: it must exist for them.
  n.dir.write("pg_service.conf", "[node-service]\nconnect_timeout=30\n");
  ASSERT_TRUE(make_test_certificates(n.dir.path()));
  TlsFront tls(holder.port(), n.dir.path() / "server.crt", n.dir.path() / "server.key");
  const std::string keys = (n.dir.path() / "tls-keys.log").string();
  const int pg_port = service_port(*pg_url), mysql_port = service_port(*mysql_url);
  const std::string pg = "postgres://corvane:corvane@127.0.0.1:" + std::to_string(pg_port);

  bj::object interfaces, databases;
  add_entry(interfaces, databases, "pg_session", {{"driver", "postgres"},
                                                  {"conn_string", pg + "/postgres"}},
            "SELECT current_setting('TimeZone') AS tz, current_setting('DateStyle') AS ds");
  add_entry(interfaces, databases, "mysql_nouser",
            {{"driver", "mysql"},
             {"conn_string", "mysql://127.0.0.1:" + std::to_string(mysql_port) + "/corvane"}});
  add_entry(interfaces, databases, "mongo_nouser",
            {{"driver", "mongodb"}, {"conn_string", "mongodb://db.example:27017/"}});
  const auto http = [&](const std::string& route, const std::string& url) {
    interfaces[route] =
        posted(route.c_str(), bj::array{bj::object{{"name", "Out"}, {"http", {{"url", url}}}}});
  };
  http("tls", "https://127.0.0.1:" + std::to_string(tls.port()) + "/");
  http("loopback_in_network", holder.server.url("/"));
  const auto own = own_ipv4_address();
  if (own) http("own_in_network", "http://" + *own + ":" + std::to_string(holder.port()) + "/");
  bj::object root{{"global", {{"databases", databases}}}};
  n.deploy(configuration("environment", std::move(interfaces), std::move(root)), n.a.uuid);

  // Networks that hold the node's loopback and own address; the servers named one by one.
  std::string allow = "127.0.0.0/8,127.0.0.1:" + std::to_string(pg_port) + ",127.0.0.1:" +
                      std::to_string(mysql_port) + ",127.0.0.1:" + std::to_string(tls.port());
  if (own) allow += "," + *own + "/16";
  if (!n.start({{"CORVANE__EGRESS_ALLOW", allow},
                {"PGSERVICE", "node-service"},
                {"PGSERVICEFILE", (n.dir.path() / "pg_service.conf").string()},
                {"PGTZ", "Pacific/Chatham"},
                {"PGDATESTYLE", "German, DMY"},
                {"MYSQL_PWD", "corvane"},
                {"LOGNAME", "corvane"},
                {"USER", "corvane"},
                {"SSLKEYLOGFILE", keys}}))
    return;
  const auto ask = [&](const std::string& route) {
    return call("POST", "/" + n.a.uuid + "/production/" + route, {}, "{}");
  };

  // The node's own connections keep its service (it starts and serves); a run's take nothing
  // of it, nor the node's time zone and date style.
  const auto session = ask("pg_session");
  EXPECT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(session.body.find("Chatham"), std::string::npos) << session.body;
  EXPECT_EQ(session.body.find("German"), std::string::npos) << session.body;
  const std::string no_user =
      "the entry names no user, and a run on this node never logs in as the node's own user "
      "(CORVANE__EGRESS)";
  for (const char* route : {"mysql_nouser", "mongo_nouser"}) {
    const auto answer = ask(route);
    EXPECT_NE(answer.body.find(no_user), std::string::npos) << route << ": " << answer.body;
  }
  // A TLS call records no secret in the node's key log (the certificate is not trusted, the
  // handshake's secrets were made all the same).
  ask("tls");
  EXPECT_FALSE(std::filesystem::exists(keys));
  const auto loopback = ask("loopback_in_network");
  EXPECT_NE(loopback.body.find(loopback_refusal(holder.port())), std::string::npos)
      << loopback.body;
  if (own) {
    const auto own_answer = ask("own_in_network");
    EXPECT_NE(own_answer.body.find("refused to connect to " + *own + " port " +
                                   std::to_string(holder.port()) +
                                   ": one of the node's own addresses"),
              std::string::npos)
        << own_answer.body;
  }
  EXPECT_EQ(holder.accepted(), 0u);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << n.node->out() << n.node->err();
}

// A self-hosted node that sets the policy: an action on an entry the policy refuses fails with
// the refusal after the text it always gave, a file of SQLite's included, and no file is made.
TEST(EgressResolver, ASelfHostedNodeFailsARefusedEntryWithTheRefusal) {
  TempDir dir;
  const auto file = dir.path() / "refused.db";
  const auto config = dir.write("refused.yaml", R"(name: refused
global:
  databases:
    local:
      driver: sqlite
      conn_string: )" + file.string() + R"(
    loop:
      driver: postgres
      conn_string: postgres://app:pw@127.0.0.1:5432/orders
interfaces:
  sqlite:
    actions:
      - name: Out
        database: local
        query: SELECT 1
  postgres:
    actions:
      - name: Out
        database: loop
        query: SELECT 1
)");
  const std::vector<std::pair<std::string, std::string>> env = {{"CORVANE__EGRESS", "public"}};
  Process sqlite({"cli", "--config", config.string(), "--interface", "sqlite"}, dir.path(), env);
  sqlite.wait();
  EXPECT_NE(sqlite.out().find("unable to establish DB connection for: local: the SQLite "
                              "database " + file.string() + " is a file of the node's"),
            std::string::npos)
      << sqlite.out() << sqlite.err();
  EXPECT_FALSE(std::filesystem::exists(file));
  Process postgres({"cli", "--config", config.string(), "--interface", "postgres"}, dir.path(),
                   env);
  postgres.wait();
  EXPECT_NE(postgres.out().find("unable to establish DB connection for: loop: postgres connect "
                                "failed: " + loopback_refusal(5432)),
            std::string::npos)
      << postgres.out() << postgres.err();
}

}  // namespace
}  // namespace corvane::testing
