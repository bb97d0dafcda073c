// The probes of the pools, permits and queues a managed node shares between organizations (rows
// of "Shared structures" in docs/architecture.md, walked by owner_shares_test.cpp): organization
// A keeps its part of the structure full within its own rights, and organization B's work still
// gets its turn, while A's is still there.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "core/system_info.hpp"
#include "core/uuid.hpp"
#include "owner_nodes.hpp"
#include "owner_shares.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The node's CPU pool permits, as the node reckons them on this machine.
int cpu_permits() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)); }

bj::array rows_of(TwoOrganizations& n, const std::string& statement,
                  std::vector<bj::value> params = {}) {
  auto rows = run_on_test_runtime(postgres::pg_query_json(*n.pool, statement, std::move(params)));
  EXPECT_TRUE(rows) << statement << ": " << (rows ? "" : rows.error());
  return rows ? std::move(*rows) : bj::array();
}

// The scheduled jobs of the probes: a job of an organization's deployed configuration, and its
// runs due now on this machine's worker (the node's host name).
struct Jobs {
  TwoOrganizations& n;

  std::string add_job(const TwoOrganizations::Org& o, const std::string& config,
                      const std::string& interface) {
    const std::string job = to_string(new_uuid_v4());
    rows_of(n,
            "INSERT INTO " + n.role + ".cx_scheduler_jobs (uuid, config_uuid, organization_uuid, "
            "revision_uuid, environment, interface_name) SELECT $1::uuid, c.uuid, "
            "c.organization_uuid, c.production, 'production', $3 FROM " + n.role +
                ".cx_configurations c WHERE c.uuid = $2::uuid RETURNING uuid",
            {bj::value(job), bj::value(config), bj::value(interface)});
    return job;
  }
  void add_runs(const TwoOrganizations::Org& o, const std::string& job, int count) {
    for (int i = 0; i < count; ++i) {
      rows_of(n,
              "INSERT INTO " + n.role + ".cx_scheduler_job_runs (job_uuid, organization_uuid, "
              "scheduled_at, target_worker) VALUES ($1::uuid, $2::uuid, now() - interval '1 "
              "minute', $3) RETURNING uuid",
              {bj::value(job), bj::value(o.uuid), bj::value(host_name())});
    }
  }
  int runs(const TwoOrganizations::Org& o, const std::string& status) {
    auto rows = rows_of(n,
                        "SELECT count(*)::int AS n FROM " + n.role +
                            ".cx_scheduler_job_runs WHERE organization_uuid = $1::uuid AND status = $2",
                        {bj::value(o.uuid), bj::value(status)});
    return rows.empty() ? 0 : rows.front().at("n").to_number<int>();
  }
};

}  // namespace

// A's code actions keep every CPU permit busy and queue three rounds more; B's compression,
// which needs a permit too, runs as soon as one comes free instead of after A's queue.
CORVANE_OWNER_SHARE_PROBE(cpu_pool_permits, "CPU pool permits") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::object spin{
      {"name", "Spin"},
      {"code",
       {{"source", "const end = Date.now() + 2000; while (Date.now() < end) {} return 'spun';"},
        {"timeout_ms", 60000}}}};
  n.deploy(configuration("scripts", {{"spin", posted("spin", {spin})}}), n.a.uuid);
  const bj::object packed{
      {"name", "Pack"},
      {"input", "a|body|"},
      {"post_transforms",
       bj::array{{{"compress", {{"value", "text"}, {"key", "packed"}, {"algorithm", "gzip"}}}}}}};
  n.deploy(configuration("packer", {{"pack", posted("pack", {packed})}}), n.b.uuid);
  if (!n.start()) return;

  const int permits = cpu_permits();
  std::atomic<int> a_answered{0};
  std::vector<std::thread> a_calls;
  for (int i = 0; i < 4 * permits; ++i) {
    a_calls.emplace_back([&] {
      (void)call("POST", "/" + n.a.uuid + "/production/spin", {}, "{}");
      ++a_answered;
    });
  }
  // A's calls reach the pool first; one that came late only makes this check weaker.
  std::this_thread::sleep_for(1s);
  const auto b = call("POST", "/" + n.b.uuid + "/production/pack", {},
                      text(bj::object{{"text", std::string(10'000, 'b')}}));
  const int before_b = a_answered.load();
  for (auto& t : a_calls) t.join();
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_NE(b.body.find("packed"), std::string::npos) << b.body;
  // In arrival order B's job would have waited for all of A's: A's answers would all be in.
  EXPECT_LT(before_b, 2 * permits) << "B's job waited behind A's queue";
}

// A's state writes wait on a row lock (the test holds it, standing in for slow statements) while
// holding the control-plane connections A's share allows; B's state read takes another
// connection and answers while A's writes still wait.
CORVANE_OWNER_SHARE_PROBE(control_plane_pool, "Control-plane connection pool") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::object put{{"name", "W"}, {"state", {{"set", {{"key", "hot"}, {"value", "a|body::v|"}}}}}};
  const bj::object get{{"name", "R"}, {"state", {{"get", {{"key", "x"}}}}}};
  n.deploy(configuration("writer", {{"put", posted("put", {put})}}), n.a.uuid);
  const bj::object own{{"name", "W"}, {"state", {{"set", {{"key", "x"}, {"value", "a|body::v|"}}}}}};
  n.deploy(configuration("reader", {{"put", posted("put", {own})}, {"get", posted("get", {get})}}),
           n.b.uuid);
  if (!n.start()) return;
  const std::string at_a = "/" + n.a.uuid + "/production/put";
  const std::string kept = mark("B-STATE");
  ASSERT_EQ(call("POST", at_a, {}, text(bj::object{{"v", "first"}})).status, 200);
  ASSERT_EQ(call("POST", "/" + n.b.uuid + "/production/put", {}, text(bj::object{{"v", kept}})).status,
            200);

  // The test's own transaction locks A's rows until it is cancelled.
  const std::string holder = "owner-probe-lock-" + to_string(new_uuid_v4()).substr(0, 8);
  std::thread locking([&] {
    (void)run_on_test_runtime(postgres::pg_simple_query(
        *n.pool, "BEGIN; SELECT 1 FROM " + n.role + ".cx_state WHERE org_uuid = '" + n.a.uuid +
                     "' FOR UPDATE; SELECT pg_sleep(60) AS \"" + holder + "\"; COMMIT"));
  });
  auto count = [&](const std::string& where) {
    auto rows = run_on_test_runtime(postgres::pg_query_json(
        *n.pool, "SELECT count(*)::int AS n FROM pg_stat_activity WHERE " + where, {}));
    return rows && !rows->empty() ? rows->front().at("n").to_number<int>() : 0;
  };
  const std::string lock_held = "query LIKE '%" + holder + "%' AND wait_event = 'PgSleep'";
  const std::string a_waits = "usename = '" + n.role + "' AND wait_event_type = 'Lock'";
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return count(lock_held) == 1; }));
  std::vector<std::thread> a_calls;
  for (int i = 0; i < 10; ++i) {
    a_calls.emplace_back([&, i] {
      (void)call("POST", at_a, {}, text(bj::object{{"v", "flood-" + std::to_string(i)}}));
    });
  }
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return count(a_waits) >= 1; }))
      << "A's writes wait on the lock";
  const auto b = call("POST", "/" + n.b.uuid + "/production/get", {}, "{}");
  const int still = count(a_waits);
  (void)run_on_test_runtime(postgres::pg_query_json(
      *n.pool, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE " + lock_held, {}));
  locking.join();
  for (auto& t : a_calls) t.join();
  EXPECT_NE(b.body.find(kept), std::string::npos) << b.status << " " << b.body;
  EXPECT_GE(still, 1) << "B answered only once A's writes had their connections back";
}

// A's scheduled runs take as many of the worker's job permits as A may hold and wait there; B's
// run, due later, is claimed at the next tick and finishes while A's still run.
CORVANE_OWNER_SHARE_PROBE(worker_job_permits, "Managed worker job permits") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  const bj::object wait{{"name", "Wait"}, {"delay", "20s"}};
  const bj::object hello{{"name", "Hi"}, {"json_output", {{"hi", "there"}}}};
  const std::string slow = n.deploy(configuration("slow", {{"slow", {{"actions", bj::array{wait}}}}}), n.a.uuid);
  const std::string quick =
      n.deploy(configuration("quick", {{"quick", {{"actions", bj::array{hello}}}}}), n.b.uuid);
  Jobs jobs{n};
  const std::string a_job = jobs.add_job(n.a, slow, "slow");
  const std::string b_job = jobs.add_job(n.b, quick, "quick");
  jobs.add_runs(n.a, a_job, 4);
  if (!n.start({{"CORVANE__WORKER_MAX_PARALLEL_JOBS", "4"}})) return;
  ASSERT_TRUE(
      managed_mode::testing::eventually([&] { return jobs.runs(n.a, "running") >= 2; }, 60s))
      << n.node->err();
  jobs.add_runs(n.b, b_job, 1);
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return jobs.runs(n.b, "completed") == 1; },
                                                60s));
  EXPECT_GE(jobs.runs(n.a, "running"), 1) << "B's run waited for A's to end";
}

// While the object store holds the first upload, A's run results fill as much of the upload
// queue as A may hold, and the rest of A's are dropped; B's result still has its place and
// reaches the store once it answers.
CORVANE_OWNER_SHARE_PROBE(s3_upload_queue, "S3 upload queue") {
  TwoOrganizations n;
  if (!n.prepare()) return;
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  FakeServer store([&](const SeenRequest&, Connection& c) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return open; });
    lock.unlock();
    c.reply(200, "");
  });
  n.sealed = {{"s3_endpoint", store.url("")},
              {"s3_access_key_id", "probe"},
              {"s3_secret_access_key", "probe-secret"},
              {"s3_bucket_scheduler", "runs"}};
  const bj::object hello{{"name", "Hi"}, {"json_output", {{"hi", "there"}}}};
  const std::string report = configuration("report", {{"report", {{"actions", bj::array{hello}}}}});
  Jobs jobs{n};
  const std::string a_job = jobs.add_job(n.a, n.deploy(report, n.a.uuid), "report");
  const std::string b_job = jobs.add_job(n.b, n.deploy(report, n.b.uuid), "report");
  jobs.add_runs(n.a, a_job, 8);
  if (!n.start({{"CORVANE__S3_QUEUE_DEPTH", "4"},
                {"CORVANE__S3_MAX_PARALLEL_UPLOADS", "1"},
                {"CORVANE__WORKER_MAX_PARALLEL_JOBS", "10"}})) {
    return;
  }
  ASSERT_TRUE(managed_mode::testing::eventually(
      [&] { return jobs.runs(n.a, "completed") == 8 && !store.requests().empty(); }, 60s))
      << n.node->err();
  jobs.add_runs(n.b, b_job, 1);
  ASSERT_TRUE(managed_mode::testing::eventually([&] { return jobs.runs(n.b, "completed") == 1; },
                                                60s));
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  auto stored_for = [&](const std::string& organization) {
    const auto seen = store.requests();
    return std::any_of(seen.begin(), seen.end(), [&](const SeenRequest& r) {
      return r.method == "PUT" && r.target.find(organization) != std::string::npos;
    });
  };
  EXPECT_TRUE(managed_mode::testing::eventually([&] { return stored_for(n.b.uuid); }, 30s))
      << "B's result was dropped from the full queue";
}

}  // namespace corvane::testing
