// The managed scheduler's two cycles in process against the replication manager's real
// `repmgr.nodes` table and the control-plane tables: only the primary of a healthy cluster plans
// runs and keeps the jobs in step with the deployed revisions.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "core/json_write.hpp"
#include "program/process_support.hpp"
#include "core/system_info.hpp"
#include "core/uuid.hpp"
#include "managed_mode/scheduler_cycle.hpp"
#include "scheduler/cluster.hpp"
#include "support.hpp"

namespace corvane::managed_mode {
namespace {

using testing::sql;
using testing::run;

// One row for `use_nodes`. An empty `upstream` is stored as SQL NULL, as the tests do for a
// primary.
struct Node {
  int id;
  std::optional<int> upstream;
  std::string name;
  std::string type;
};

// Inserts the nodes as active rows. With `empty_first` false the rows already there stay, which
// lets a test add nodes beside the one `register_primary` made; the new ids must then differ from
// its id 1.
void use_nodes(const std::vector<Node>& nodes, bool empty_first = true) {
  testing::sql_script("CREATE EXTENSION IF NOT EXISTS repmgr");
  if (empty_first) testing::sql_script("TRUNCATE repmgr.nodes");
  for (const auto& n : nodes) {
    sql("INSERT INTO repmgr.nodes (node_id, upstream_node_id, active, node_name, type, location, "
        "priority, conninfo, repluser, config_file) VALUES ($1, $2, true, $3, $4, 'eu', 100, $5, "
        "'repmgr', '/etc/repmgr.conf')",
        {boost::json::value(n.id),
         n.upstream ? boost::json::value(*n.upstream) : boost::json::value(),
         boost::json::value(n.name), boost::json::value(n.type),
         boost::json::value("host=" + n.name)});
  }
}

// This host as the cluster's primary, registered by the replication manager itself
// (`repmgr primary register`, run as the service user when the tests run as root).
void register_primary() {
  // The table starts empty so that the check below for exactly one row proves that the
  // registration wrote it.
  testing::sql_script("CREATE EXTENSION IF NOT EXISTS repmgr; TRUNCATE repmgr.nodes");
  std::smatch url;
  const std::string database = testing::process_database();
  // The whole URL must match: groups 1 to 5 are user, password, numeric host, port and database.
  // `url` keeps iterators into `database`, so that string must outlive it.
  ASSERT_TRUE(std::regex_match(database, url, std::regex(R"(postgres://(\w+):(\w+)@([\d.]+):(\d+)/(\w+))")))
      << database;
  // The directory and the configuration are opened up because, under root, the command runs as
  // another user who has to reach and read them.
  corvane::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The node name is `host_name()`, the same value the fixture keeps in `host`, so the registered
  // row stands for this host.
  const auto conf = dir.write(
      "repmgr.conf", "node_id=1\nnode_name='" + host_name() + "'\nconninfo='host=" + url[3].str() +
                         " port=" + url[4].str() + " user=" + url[1].str() + " password=" +
                         url[2].str() + " dbname=" + url[5].str() + "'\ndata_directory='" +
                         dir.path().string() + "'\n");
  ::chmod(conf.c_str(), 0644);
  // The shell that `std::system` starts opens the log before the user is switched, so the service
  // user needs no write access to the directory.
  const std::string command = std::string(::getuid() == 0 ? "runuser -u corvane-test -- " : "") +
                              "repmgr -f " + conf.string() + " primary register >" +
                              (dir.path() / "repmgr.log").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << corvane::testing::read_whole(dir.path() / "repmgr.log");
  const auto rows = sql("SELECT node_name, type FROM repmgr.nodes");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_object().at("type"), "primary");
}

struct SchedulerCycleTest : ::testing::Test {
  scheduler::PlannerServices services = scheduler::default_planner_services();
  scheduler::PlannerSettings config;
  std::string host;
  std::string org = to_string(new_uuid_v4());
  std::string configuration = to_string(new_uuid_v4());

  // The guard comes first: without a database URL it leaves SetUp before `use_control_plane` asks
  // for the pool, which throws when it cannot be made. The tables are emptied for each test, so
  // the helpers below can count whole tables.
  void SetUp() override {
    REQUIRE_MANAGED_DB();
    testing::use_control_plane();
    init_system_info();
    host = host_name();
    config = scheduler_cycle_config();
    // Reads the nodes from the test database on each call, so a change a test makes to
    // `repmgr.nodes` counts from the next cycle on.
    services.cluster = [] { return scheduler::read_cluster_nodes(testing::process_pool()); };
  }

  // Stores a revision and returns its UUID. The argument is spliced in as JSON text and must be a
  // complete object; the revision is not in production until `deploy` names it.
  std::string revision(const std::string& interfaces_json) {
    const std::string uuid = to_string(new_uuid_v4());
    sql("INSERT INTO cx_configuration_revisions (uuid, config_json) VALUES ($1::uuid, $2::jsonb)",
        {boost::json::value(uuid), boost::json::value("{\"interfaces\":" + interfaces_json + "}")});
    return uuid;
  }
  // The fixture has one configuration UUID, so a second call repoints the same row instead of
  // adding one. It also sets `enabled` again, to true unless told otherwise.
  void deploy(const std::string& production, bool enabled = true) {
    sql("INSERT INTO cx_configurations (uuid, organization_uuid, enabled, production) VALUES "
        "($1::uuid, $2::uuid, $3, $4::uuid) ON CONFLICT (uuid) DO UPDATE SET production = "
        "EXCLUDED.production, enabled = EXCLUDED.enabled",
        {boost::json::value(configuration), boost::json::value(org), boost::json::value(enabled),
         boost::json::value(production)});
  }
  // Sorting by the joined text gives a fixed order to compare with, whatever order the jobs were
  // inserted in.
  std::vector<std::string> jobs() {
    std::vector<std::string> names;
    for (const auto& row : sql("SELECT interface_name || '@' || environment AS job FROM "
                               "cx_scheduler_jobs ORDER BY 1")) {
      names.emplace_back(row.as_object().at("job").as_string());
    }
    return names;
  }
  std::int64_t pending() {
    return sql("SELECT count(*)::int AS n FROM cx_scheduler_job_runs WHERE status = 'pending'")
        .at(0).as_object().at("n").as_int64();
  }
};

// A complete schedule object, spliced in after `"schedule":`; the text that follows must close the
// interface around it.
constexpr const char* kEveryMinute = R"({"cron":"* * * * *","enabled":true})";

TEST_F(SchedulerCycleTest, PrimaryPlansRunsAndFollowsRevisions) {
  register_primary();
  // Node 2 names node 1, the host just registered, as its upstream, which makes a cluster of one
  // primary and one standby.
  use_nodes({{2, 1, "standby-1", "standby"}}, false);
  // Four cases in one revision: enabled, disabled, an `enabled` that is text instead of a boolean,
  // and no schedule. The first three become jobs, `plain` does not, and only `sync` gets a run.
  deploy(revision(std::string(R"({"sync":{"schedule":)") + kEveryMinute +
                  R"(},"off":{"schedule":{"cron":"* * * * *","enabled":false}},)"
                  R"("odd":{"schedule":{"cron":"* * * * *","enabled":"maybe"}},"plain":{}})"));
  auto updated = run(update_job_schedules(services));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(jobs(), (std::vector<std::string>{"odd@production", "off@production", "sync@production"}))
      << "an unreadable enabled text does not fail the statement";

  auto cycle = run(materialize_job_runs(config, services));
  ASSERT_TRUE(cycle) << cycle.error();
  EXPECT_EQ(pending(), 1) << "only `sync`, one run pending at a time on its worker";

  // A new revision moves the schedule: the old job and its pending runs go.
  sql("UPDATE cx_scheduler_job_runs SET status = 'completed' WHERE scheduled_at = "
      "(SELECT min(scheduled_at) FROM cx_scheduler_job_runs)");
  deploy(revision(std::string(R"({"sync2":{"schedule":)") + kEveryMinute + "}}"));
  ASSERT_TRUE(run(update_job_schedules(services)));
  EXPECT_EQ(jobs(), std::vector<std::string>{"sync2@production"});
  EXPECT_EQ(pending(), 0);
  // The completed run outlives its job: `sync` is gone from the jobs by now, but its history
  // stays.
  EXPECT_EQ(sql("SELECT 1 FROM cx_scheduler_job_runs WHERE status = 'completed'").size(), 1u);
  ASSERT_TRUE(run(materialize_job_runs(config, services)));
  EXPECT_EQ(pending(), 1);

  // A disabled configuration is not planned.
  deploy(revision(std::string(R"({"sync2":{"schedule":)") + kEveryMinute + "}}"), false);
  // Clears the run planned for `sync2` above, so that a pending run could only come from the cycle
  // that follows.
  sql("DELETE FROM cx_scheduler_job_runs");
  ASSERT_TRUE(run(update_job_schedules(services)));
  ASSERT_TRUE(run(materialize_job_runs(config, services)));
  EXPECT_EQ(pending(), 0);
}

TEST_F(SchedulerCycleTest, NothingPlannedOffThePrimaryOrInAnUnhealthyCluster) {
  // An enabled schedule is in place from the start, so empty tables below result from the state of
  // the cluster and not from a lack of work.
  deploy(revision(std::string(R"({"sync":{"schedule":)") + kEveryMinute + "}}"));

  // This host is a standby here. Both cycles succeed and simply do nothing, unlike the unhealthy
  // case below, which returns an error.
  use_nodes({{1, {}, "elsewhere", "primary"}, {2, 1, host, "standby"}});
  ASSERT_TRUE(run(update_job_schedules(services)));
  ASSERT_TRUE(run(materialize_job_runs(config, services)));
  EXPECT_TRUE(jobs().empty());

  register_primary();
  // Adds a second active primary beside this host. Being a primary itself does not help: both
  // cycles refuse.
  use_nodes({{2, {}, "elsewhere", "primary"}}, false);
  auto update = run(update_job_schedules(services));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "Cluster not healthy");
  // Called although the update failed, to show that planning checks the cluster for itself.
  auto cycle = run(materialize_job_runs(config, services));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "Cluster not healthy");
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(pending(), 0);
}

TEST(PrimaryTest, FirstMatchingNameDecides) {
  auto node = [](std::string name, std::string type) {
    records::RepMgrNodeStatus n;
    n.node_name = std::move(name);
    n.type = std::move(type);
    return n;
  };
  EXPECT_TRUE(is_primary_node({node("a", "standby"), node("b", "primary")}, "b"));
  // Two rows share the name: the first is a standby and settles it, so the later primary is not
  // considered.
  EXPECT_FALSE(is_primary_node({node("b", "standby"), node("b", "primary")}, "b"));
  // Names are compared exactly, so `B` is not `b`; with no match, as with an empty list, the
  // answer is false.
  EXPECT_FALSE(is_primary_node({node("B", "primary")}, "b"));
  EXPECT_FALSE(is_primary_node({}, "b"));
}

}  // namespace
}  // namespace corvane::managed_mode
