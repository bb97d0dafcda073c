// The cluster view over the replication manager's real `repmgr.nodes`, and job-run planning in
// its four targeting modes with the per-worker limit, duplicate suppression and health check.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/json_write.hpp"
#include "scheduler/cluster.hpp"
#include "scheduler/planner.hpp"
#include "support.hpp"

namespace corvane::scheduler {
namespace {

using testing::LogLines;
using testing::run;
using testing::sql;

// Checks cluster health first on node lists built in memory, then on rows read back through
// PostgreSQL, and last job planning on top of both. The planner tests share one fixture: its
// set-up fills repmgr.nodes and a fresh job, a test adjusts the job, the settings or a service,
// plan() runs the planner, and rows_by_worker() reads the result back from cx_scheduler_job_runs.
// The node table and the captured log are state shared between tests, so set-up rewrites the one
// and clears the other before a plan is made.
records::RepMgrNodeStatus node(int id, std::optional<int> upstream, bool active, std::string name,
                               std::string type, std::string location = "eu", int priority = 100) {
  records::RepMgrNodeStatus n;
  n.node_id = id;
  n.upstream_node_id = upstream;
  n.active = active;
  n.node_name = std::move(name);
  n.type = std::move(type);
  n.location = std::move(location);
  n.priority = priority;
  return n;
}

// Folds the computed fields into one string, so a single comparison covers them together and a
// mismatch prints the whole state.
std::string flags(const ClusterStatus& s) {
  return fmt::format("nodes={} standbys={} active={} primary={} final={}", s.nodes.size(),
                     s.all_standbys_same_upstream, s.all_nodes_active, s.single_primary,
                     s.final_status);
}

TEST(ClusterStatus, HealthOfClusterShapes) {
  // In the second shape c follows node 2 while b follows node 1, which alone turns the result
  // false. In the third, w is the one inactive node, so active=false shows that a witness of
  // normal priority still weighs on health, though three nodes go in and two are counted. The
  // empty list passes the standby and active checks for want of a counterexample and fails on the
  // missing primary. "Primary" does not match, as case counts, and standbys that all lack an
  // upstream agree with each other.
  const std::pair<std::vector<records::RepMgrNodeStatus>, std::string> cases[] = {
      {{node(1, {}, true, "a", "primary"), node(2, 1, true, "b", "standby"),
        node(3, 1, true, "c", "standby")},
       "nodes=3 standbys=true active=true primary=true final=true"},
      {{node(1, {}, true, "a", "primary"), node(2, 1, true, "b", "standby"),
        node(3, 2, true, "c", "standby")},
       "nodes=3 standbys=false active=true primary=true final=false"},
      {{node(1, {}, true, "a", "primary"), node(2, {}, false, "w", "witness"),
        node(3, {}, true, "z", "standby", "eu", 0)},
       "nodes=2 standbys=true active=false primary=true final=false"},
      {{}, "nodes=0 standbys=true active=true primary=false final=false"},
      {{node(1, {}, true, "a", "primary"), node(2, {}, true, "b", "primary")},
       "nodes=2 standbys=true active=true primary=false final=false"},
      {{node(1, {}, true, "a", "Primary")}, "nodes=1 standbys=true active=true primary=false final=false"},
      {{node(1, {}, true, "a", "primary"), node(2, {}, true, "b", "standby"),
        node(3, {}, true, "c", "standby")},
       "nodes=3 standbys=true active=true primary=true final=true"},
  };
  for (const auto& [nodes, expected] : cases) EXPECT_EQ(flags(cluster_status(nodes)), expected);
}

// The replication manager's own table in this process's database, holding `nodes`.
void use_nodes(const std::vector<records::RepMgrNodeStatus>& nodes) {
  // The extension may be absent because the view test drops it. The truncation makes a call
  // replace the earlier nodes instead of adding to them.
  testing::sql_script("CREATE EXTENSION IF NOT EXISTS repmgr; TRUNCATE repmgr.nodes");
  for (const auto& n : nodes) {
    // A node without an upstream is sent as a JSON null. The conninfo is built from the name, so
    // pg1 gives "host=pg1", which the view test reads back.
    sql("INSERT INTO repmgr.nodes (node_id, upstream_node_id, active, node_name, type, location, "
        "priority, conninfo, repluser, config_file) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        {boost::json::value(n.node_id),
         n.upstream_node_id ? boost::json::value(*n.upstream_node_id) : boost::json::value(),
         boost::json::value(n.active), boost::json::value(n.node_name), boost::json::value(n.type),
         boost::json::value(n.location), boost::json::value(n.priority),
         boost::json::value("host=" + n.node_name), boost::json::value("repmgr"),
         boost::json::value("/etc/repmgr.conf")});
  }
}

TEST(ClusterView, ReadsTheReplicationManagersNodeTable) {
  REQUIRE_SCHEDULER_DB();
  use_nodes({node(1, {}, true, "pg1", "primary"), node(2, 1, true, "pg2", "standby"),
             node(3, 1, true, "pg3", "standby"), node(4, {}, true, "pg4", "witness", "us", 0)});
  auto status = run(read_cluster_nodes(testing::process_pool()));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(flags(*status), "nodes=3 standbys=true active=true primary=true final=true");
  // The fixed indexes check the order of the nodes as well as their content; pg4, a witness with
  // priority 0, is the one left out.
  EXPECT_EQ(status->nodes[2].node_name, "pg3");
  EXPECT_EQ(status->nodes[1].upstream_node_id, 1);
  EXPECT_EQ(status->nodes[0].conninfo, "host=pg1");

  // Dropping the extension takes repmgr.nodes with it, so the second read has to fail with an
  // error that names the table. This comes last in the test because nothing can be read until
  // use_nodes creates the extension again.
  testing::sql_script("DROP EXTENSION repmgr");
  auto missing = run(read_cluster_nodes(testing::process_pool()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("repmgr.nodes"), std::string::npos) << missing.error();
}

struct PlannerTest : ::testing::Test {
  PlannerSettings settings{"planner-node", 3, 10};
  ScheduledJob job;
  // Index the replaced draw returns. It is read when the planner draws, so a test can set it after
  // set-up; with three workers it must stay below 3.
  std::size_t drawn = 0;
  PlannerServices services = default_planner_services();

  void SetUp() override {
    REQUIRE_SCHEDULER_DB();
    testing::use_control_plane();
    // Two nodes in eu and one in us, so that a plan for one region differs from a plan for all
    // nodes.
    use_nodes({node(1, {}, true, "pg1", "primary", "eu"), node(2, 1, true, "pg2", "standby", "eu"),
               node(3, 1, true, "pg3", "standby", "us")});
    // rows_by_worker() filters on this new UUID, which keeps rows of other jobs out of its counts.
    job.row.uuid = new_uuid_v4();
    job.row.organization_uuid = new_uuid_v4();
    job.row.interface_name = "sync";
    job.schedule.cron = "* * * * *";
    job.schedule.enabled = true;
    services.draw = [this](std::size_t count) {
      EXPECT_EQ(count, 3u);
      return drawn;
    };
    LogLines::get().clear();
  }
  // Success becomes "ok" and a refusal its error text, so tests compare both in the same way.
  std::string plan() {
    auto done = run(process_job_runs(settings, job, services));
    return done ? "ok" : done.error();
  }
  // Rows of the job per worker: "pg1:3 pg2:3".
  std::string rows_by_worker() {
    // The fresh column is true for a worker when its rows are all pending, at attempt 0, scheduled
    // by this planner and still in the future. The ordering by worker makes the resulting string
    // predictable; no rows give an empty string.
    auto rows = sql(
        "SELECT target_worker, count(*) AS n, bool_and(status = 'pending' AND attempt = 0 AND "
        "scheduled_by = 'planner-node' AND scheduled_at > now()) AS fresh, count(DISTINCT "
        "run_group_uuid) AS groups FROM cx_scheduler_job_runs WHERE job_uuid = $1::uuid GROUP BY "
        "target_worker ORDER BY target_worker",
        {boost::json::value(to_string(job.row.uuid))});
    std::string out;
    for (const auto& r : rows) {
      if (!out.empty()) out += ' ';
      out += std::string(r.at("target_worker").as_string()) + ":" + json::to_text(r.at("n"));
      EXPECT_EQ(r.at("fresh"), true);
    }
    return out;
  }
};

TEST_F(PlannerTest, AnyNodeDrawsOneWorkerAndKeepsToItsLimit) {
  // Zero-based, so 1 picks pg2 out of pg1, pg2 and pg3. The run mode and limit are left at their
  // defaults.
  drawn = 1;
  EXPECT_EQ(plan(), "ok");
  // Limit 1: the first of the three due times gets its row, the others are skipped.
  EXPECT_EQ(rows_by_worker(), "pg2:1");
  const auto summary = LogLines::get().matching("processed job runs");
  ASSERT_EQ(summary.size(), 1u);
  const auto fields = boost::json::parse(summary[0]).at("fields");
  // One created and two skipped add up to the three due times considered.
  EXPECT_EQ(fields.at("total_created"), 1);
  EXPECT_EQ(fields.at("total_skipped"), 2);
  EXPECT_EQ(fields.at("max_concurrency"), 1);
  // Called again at once: nothing new, nothing twice.
  EXPECT_EQ(plan(), "ok");
  EXPECT_EQ(rows_by_worker(), "pg2:1");
}

TEST_F(PlannerTest, AllNodesAndRegionsAndNamedNodes) {
  job.schedule.max_concurrency = -1;  // the cap alone
  job.schedule.run_mode = "all_nodes";
  EXPECT_EQ(plan(), "ok");
  EXPECT_EQ(rows_by_worker(), "pg1:3 pg2:3 pg3:3");
  // The quotes in the pattern match the whole message, so the summary line "processed job runs" is
  // not counted. One line per worker gives 3.
  EXPECT_EQ(LogLines::get().count("\"processed job run\""), 3u);
  // Three more rows per worker would make 6, still under the cap of 10, so the limit cannot be
  // what holds the count at 3.
  EXPECT_EQ(plan(), "ok");  // duplicates suppressed
  EXPECT_EQ(rows_by_worker(), "pg1:3 pg2:3 pg3:3");

  // Without this the rows of the previous mode would remain and suppress the new ones as
  // duplicates.
  testing::sql_script("TRUNCATE cx_scheduler_job_runs");
  job.schedule.run_mode = "per_region";
  job.schedule.target_region = "eu";
  EXPECT_EQ(plan(), "ok");
  EXPECT_EQ(rows_by_worker(), "pg1:3 pg2:3");

  testing::sql_script("TRUNCATE cx_scheduler_job_runs");
  job.schedule.run_mode = "specific_node";
  // The region is still "eu" while pg3 lies in "us", so the plan also shows that this mode ignores
  // the region.
  job.schedule.target_node = "pg3";
  settings.concurrency_cap = 2;
  EXPECT_EQ(plan(), "ok");
  EXPECT_EQ(rows_by_worker(), "pg3:2");
}

TEST_F(PlannerTest, RefusalsOfTheTargetingModes) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                               std::string>>
      cases = {
          {"specific_node", std::nullopt, std::nullopt, "target_node required for specific_node mode"},
          {"specific_node", "pg9", std::nullopt, "Target node 'pg9' is not active or available"},
          {"per_region", std::nullopt, std::nullopt, "target_region required for per_region mode"},
          {"per_region", std::nullopt, "mars", "No active nodes in region 'mars'"},
          {"ANY_NODE", std::nullopt, std::nullopt, "Unknown run_mode: ANY_NODE"},
      };
  // Mode, node and region are all set again in each round, so no value carries over from the case
  // before. ANY_NODE is refused because mode names are case-sensitive.
  for (const auto& [mode, target_node, region, expected] : cases) {
    job.schedule.run_mode = mode;
    job.schedule.target_node = target_node;
    job.schedule.target_region = region;
    EXPECT_EQ(plan(), expected);
  }
  EXPECT_EQ(rows_by_worker(), "");
}

TEST_F(PlannerTest, LimitsHealthAndExpressions) {
  // A cap of 0 overrides the job's own limit: planning succeeds and writes nothing.
  settings.concurrency_cap = 0;
  EXPECT_EQ(plan(), "ok");
  EXPECT_EQ(rows_by_worker(), "");

  settings.concurrency_cap = 10;
  // The surrounding spaces must be gone from the error text, and only its start is compared
  // because the rest is the parser's own wording.
  job.schedule.cron = "  nope  ";
  EXPECT_TRUE(plan().starts_with("Failed to parse cron expression 'nope': ")) << plan();
  job.schedule.cron = "30 * * * * *";  // six fields, seconds first, taken as written
  job.schedule.timezone = "Not/AZone";   // UTC
  job.schedule.run_mode = "all_nodes";
  EXPECT_EQ(plan(), "ok");
  auto seconds = sql("SELECT DISTINCT extract(second FROM scheduled_at)::int AS s FROM "
                     "cx_scheduler_job_runs");
  for (const auto& row : seconds) EXPECT_EQ(row.at("s"), 30);

  // Two primaries break the single-primary rule, so planning stops before it looks at targets.
  use_nodes({node(1, {}, true, "pg1", "primary"), node(2, {}, true, "pg2", "primary")});
  EXPECT_EQ(plan(), "Cluster not healthy - final_status is false");
  // Replaces the cluster read, because an inactive node among real rows would turn final_status
  // false, as the third cluster shape shows, and the earlier health check would answer first. The
  // lambda captures nothing, so the coroutine holds no reference into it.
  services.cluster = []() -> boost::asio::awaitable<std::expected<ClusterStatus, std::string>> {
    ClusterStatus healthy_but_idle;
    healthy_but_idle.final_status = true;
    healthy_but_idle.nodes = {node(1, {}, false, "pg1", "primary")};
    co_return healthy_but_idle;
  };
  EXPECT_EQ(plan(), "No active workers available");
}

}  // namespace
}  // namespace corvane::scheduler
