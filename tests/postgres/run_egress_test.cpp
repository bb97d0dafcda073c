#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "config/types/database.hpp"
#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "postgres/pg_pool.hpp"
#include "support/egress_policy_scope.hpp"
#include "support/pg_service.hpp"

namespace corvane::postgres {
namespace {

using corvane::testing::EgressPolicyScope;
using corvane::testing::EnvironmentScope;

class PgRunEgress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = std::move(*core::Runtime::create({.worker_threads = 2}));
  }
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return core::block_on(*runtime_, std::move(task));
  }

  // The failure of a run's pool for the connection text, or "connected".
  std::string outcome(const std::string& conn_string) {
    auto pool = run(pg_pool_from_url(conn_string));
    return pool ? "connected" : pool.error();
  }

  static inline std::unique_ptr<core::Runtime> runtime_;
};

// The test server's URL has the form postgres://corvane:corvane@127.0.0.1:PORT/postgres.
std::string port_of(const std::string& url) {
  const auto slash = url.rfind('/');
  const auto colon = url.rfind(':', slash);
  return url.substr(colon + 1, slash - colon - 1);
}

constexpr std::string_view kEgress = ", which a run on this node may not reach (CORVANE__EGRESS)";

TEST_F(PgRunEgress, RefusesTheNodesAddressesAndSocketsButNotTheNodesOwnPools) {
  REQUIRE_PG_URL(url);
  const std::string port = port_of(url);
  // An allowed port of the same address lets no other through.
  EgressPolicyScope policy("public", "127.0.0.1:1");
  const std::string loopback = "refused to connect to 127.0.0.1 port " + port +
                               ": a loopback address" + std::string(kEgress);
  const std::string socket_tail =
      ": the node's own sockets are not for a run on this node (CORVANE__EGRESS)";
  struct Case {
    std::string conn_string;
    std::string expected;  // what the failure text holds
  } cases[] = {
      {url, loopback},
      {"postgres://corvane:corvane@localhost:" + port + "/postgres",
       "localhost resolves only to addresses a run may not reach: " + loopback},
      {"host=db.example hostaddr=127.0.0.1 port=" + port + " user=corvane password=corvane",
       loopback},
      {"host=169.254.169.254 user=corvane password=corvane",
       "refused to connect to 169.254.169.254 port 5432: a cloud metadata address"},
      {"host=/var/run/postgresql user=corvane password=corvane",
       "refused to connect to the Unix domain socket /var/run/postgresql" + socket_tail},
      {"host=@corvane user=corvane password=corvane",
       "refused to connect to the Unix domain socket @corvane" + socket_tail},
      {"user=corvane password=corvane dbname=postgres",
       "refused to connect to the Unix domain socket" + socket_tail},
  };
  for (const auto& c : cases) {
    const std::string failure = outcome(c.conn_string);
    EXPECT_TRUE(failure.starts_with("postgres connect failed: ")) << failure;
    EXPECT_NE(failure.find(c.expected), std::string::npos) << c.conn_string << "\n" << failure;
  }
  // The node's own stores are never checked.
  auto node = run(pg_pool_from_url(url, core::Reach::Node));
  EXPECT_TRUE(node) << node.error();
}

// A password file holding the test server's password for every server, readable by its owner
// only (libpq ignores one that others may read).
std::filesystem::path password_file(const std::filesystem::path& dir) {
  const auto path = dir / "pgpass";
  std::ofstream(path) << "*:*:*:*:corvane\n";
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST_F(PgRunEgress, NeverLogsInWithTheNodesPasswordSettings) {
  REQUIRE_PG_URL(url);
  const std::string port = port_of(url);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-pg-egress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "services") << "[node]\nuser=corvane\npassword=corvane\n";
  }
  // The right password in every place libpq looks for one of the node's.
  EnvironmentScope password("PGPASSWORD", "corvane");
  EnvironmentScope file("PGPASSFILE", password_file(dir).string());
  EnvironmentScope service("PGSERVICE", "node");
  EnvironmentScope service_file("PGSERVICEFILE", (dir / "services").string());
  EnvironmentScope user("PGUSER", "corvane");
  const std::string without = "postgres://corvane@127.0.0.1:" + port + "/postgres";
  // On a node without the policy the entry logs in with them, as it always has.
  EXPECT_EQ(outcome(without), "connected");

  EgressPolicyScope policy("public", "127.0.0.1:" + port);
  const std::string no_password = "no password supplied";
  struct Case {
    std::string conn_string;
    std::string expected;
  } cases[] = {
      {without, no_password},
      {"postgres://corvane:@127.0.0.1:" + port + "/postgres", no_password},
      {"host=127.0.0.1 port=" + port + " user=corvane password='' dbname=postgres", no_password},
      {"postgres://127.0.0.1:" + port + "/postgres",
       "the entry names no user, and a run on this node never logs in as the node's own user "
       "(CORVANE__EGRESS)"},
      {url, "connected"},
      // A host that may not be reached is left out; the next one is connected to.
      {"host=169.254.169.254,127.0.0.1 port=5432," + port +
           " user=corvane password=corvane dbname=postgres",
       "connected"},
      {"hostaddr=127.0.0.1 port=" + port + " user=corvane password=corvane dbname=postgres",
       "connected"},
      {url + "?sslmode=require", "connected"},
      {url + "?sslmode=disable", "connected"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.conn_string);
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.conn_string << "\n" << got;
  }
  // An entry with an empty `pass` field, the form the tenant used.
  config::Database fields;
  fields.host = "127.0.0.1";
  fields.port = static_cast<std::uint16_t>(std::stoi(port));
  fields.user = "corvane";
  fields.pass = "";
  fields.dbname = "postgres";
  auto empty = run(build_pg_pool(fields));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find(no_password), std::string::npos) << empty.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::postgres
