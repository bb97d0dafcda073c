// The managed worker against the control-plane tables of the test PostgreSQL and the s3rver peer:
// claims within the free permits, stale recovery, job runs that complete, upload and prune, their
// failures, panics, and the worker service started as the managed mode starts it.

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "core/log_filter.hpp"
#include "core/logger.hpp"
#include "core/system_info.hpp"
#include "deferred/services.hpp"
#include "object_storage/s3_client.hpp"
#include "object_storage/support.hpp"
#include "postgres/pool_slots.hpp"
#include "program/process_support.hpp"
#include "runners/process_services.hpp"
#include "scheduler/job_execution.hpp"
#include "scheduler/managed_worker.hpp"
#include "scheduler/settings.hpp"
#include "support.hpp"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::run;
using testing::sql;
using testing::fields_of;
using testing::split_lines;

// One interface whose single action gives a fixed result, so the uploaded body can be checked
// exactly. Its cx_uuid is not the uuid of the configuration row; the object keys expected below
// carry the row's uuid.
constexpr const char* kReport = R"({"name": "reports", "cx_uuid": "someone-else",
  "interfaces": {"report": {"actions": [{"name": "Total", "json_output": {"total": 3}}]}}})";

using testing::eventually;

// Fresh uuids for each test keep its rows and object keys apart from those of other tests. A run
// row can be added without its job, which several tests use to make a run fail early.
struct WorkerTest : ::testing::Test {
  Uuid org = new_uuid_v4();
  Uuid config = new_uuid_v4();
  Uuid job = new_uuid_v4();
  std::shared_ptr<runners::RunServices> services;

  void SetUp() override {
    REQUIRE_SCHEDULER_DB();
    runners::install_process_services(RunMode::Server);
    testing::use_control_plane();
    services = deferred::deferred_run_services(RunMode::ManagedServer);
    // The tests count log lines, so those of earlier tests have to go first.
    LogLines::get().clear();
  }
  // Inserts the revision first and then the job that points to it. The job row takes the fixture's
  // job uuid, the one add_run() gives to each run, so runs find this job.
  void add_job(const std::string& interface = "report", const std::string& config_json = kReport) {
    const std::string revision = to_string(new_uuid_v4());
    sql("INSERT INTO cx_configuration_revisions (uuid, configuration_uuid, config_json) VALUES "
        "($1::uuid, $2::uuid, $3::jsonb)",
        {boost::json::value(revision), boost::json::value(to_string(config)),
         boost::json::value(config_json)});
    sql("INSERT INTO cx_scheduler_jobs (uuid, config_uuid, organization_uuid, revision_uuid, "
        "environment, interface_name) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::uuid, "
        "'production', $5)",
        {boost::json::value(to_string(job)), boost::json::value(to_string(config)),
         boost::json::value(to_string(org)), boost::json::value(revision),
         boost::json::value(interface)});
  }
  // A run row; its uuid.
  std::string add_run(const std::string& worker, const std::string& scheduled_at,
                      const std::string& status = "pending", const std::string& started = "NULL",
                      const std::string& organization = "NULL") {
    // The times and the organization are pasted in as SQL expressions, so tests can write them
    // relative to the database's own now(); a caller must quote and cast them itself, as in
    // '...'::uuid. Worker and status are bound as parameters.
    auto rows = sql("INSERT INTO cx_scheduler_job_runs (job_uuid, scheduled_at, target_worker, "
                    "status, started_at, organization_uuid) VALUES ($1::uuid, " + scheduled_at +
                        ", $2, $3, " + started + ", " + organization + ") RETURNING uuid",
                    {boost::json::value(to_string(job)), boost::json::value(worker),
                     boost::json::value(status)});
    return std::string(rows.at(0).at("uuid").as_string());
  }
  // Reads a run in the form a claim hands on, without changing its status. A test can so call
  // execute_job_run() directly, with no worker cycle, on a row it inserted as running.
  records::JobRunRow claimed(const std::string& uuid) {
    auto rows = sql("SELECT uuid, job_uuid, run_group_uuid, scheduled_at, target_worker, status, "
                    "attempt FROM cx_scheduler_job_runs WHERE uuid = $1::uuid",
                    {boost::json::value(uuid)});
    auto read = records::deserialize_job_run_row_from_value(boost::json::value(rows));
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read->at(0);
  }
  // The part of a run that its end writes. The finish time is reduced to a yes or no, so the whole
  // row can be compared as text; a run that does not exist gives an empty object.
  boost::json::object row(const std::string& uuid) {
    auto rows = sql("SELECT status, error, failure_type, result_size_bytes, http_status_code, "
                    "finished_at IS NOT NULL AS finished FROM cx_scheduler_job_runs WHERE uuid = "
                    "$1::uuid",
                    {boost::json::value(uuid)});
    return rows.empty() ? boost::json::object() : rows[0].as_object();
  }
  // Counts over the whole run table, whichever worker the runs are for, unless the condition
  // narrows it.
  std::size_t count(const std::string& where) {
    return sql("SELECT uuid FROM cx_scheduler_job_runs WHERE " + where).size();
  }
};

// The number of permits goes in twice, once as the semaphore and once as the plain total, and the
// two have to agree.
WorkerContext context_for(std::string worker, std::size_t permits,
                          object_storage::S3UploadSender sender,
                          std::shared_ptr<const runners::RunServices> services) {
  return WorkerContext{std::move(worker), make_worker_permits(permits), std::move(sender), permits,
                       std::move(services)};
}

TEST_F(WorkerTest, ClaimsTakeNoMoreThanTheFreePermits) {
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  auto context = context_for("w1", 5, sender, services);
  // Six due runs, 1 to 6 minutes old; the last one added is the earliest.
  for (int i = 0; i < 6; ++i) add_run("w1", "now() - interval '" + std::to_string(i + 1) + " minutes'");
  const auto future = add_run("w1", "now() + interval '1 hour'");
  const auto elsewhere = add_run("w2", "now() - interval '1 hour'");
  // The permits are held for as long as they are in this vector: 5 in all less 2 leaves 3 free.
  std::vector<core::OwnerPermit> busy;
  busy.push_back(*context.worker_semaphore->try_acquire(Owner::node()));
  busy.push_back(*context.worker_semaphore->try_acquire(Owner::node()));

  auto started = run(run_worker_cycle(context));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 3u);
  // The three earliest were taken; the job does not exist, so each task failed its run.
  ASSERT_TRUE(eventually([&] { return count("status = 'failed'") == 3; }));
  // The runs 4, 5 and 6 minutes old meet this condition, so the three failures are the three
  // earliest and the younger ones were left alone.
  EXPECT_EQ(count("status = 'failed' AND error = 'Job not found' AND failure_type = 'context_error' "
                  "AND scheduled_at <= now() - interval '4 minutes'"),
            3u);
  EXPECT_EQ(row(future).at("status"), "pending");
  EXPECT_EQ(row(elsewhere).at("status"), "pending");
  // A finished task gives its permit back, which may come after its row is written, hence the
  // wait. The 2 busy permits are still held, so 3 is the most that can be free.
  ASSERT_TRUE(eventually([&] { return context.worker_semaphore->available() == 3; }));

  // Every permit busy: nothing is claimed.
  while (auto permit = context.worker_semaphore->try_acquire(Owner::node())) {
    // Each permit has to be moved out of the loop variable; otherwise it would be released at the
    // end of the turn and the loop would never run out of permits.
    busy.push_back(std::move(*permit));
  }
  EXPECT_EQ(*run(run_worker_cycle(context)), 0u);
  EXPECT_EQ(LogLines::get().count("worker at capacity, not claiming"), 1u);
  // Three of the six due runs, the future run and the run of the other worker.
  EXPECT_EQ(count("status = 'pending'"), 5u);
}

// Each organization's runs take at most its share of the permits (half), earliest first, so a
// later run of another organization is claimed beside them; a run of no organization is the
// node's, which may take every permit.
TEST_F(WorkerTest, EachOrganizationsRunsTakeAtMostItsShare) {
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  auto context = context_for("w1", 4, sender, services);
  // Half of the permits, but at least one, so a worker with a single permit can still run an
  // organization's jobs.
  EXPECT_EQ(worker_owner_share(4), 2u);
  EXPECT_EQ(worker_owner_share(1), 1u);
  // A complete SQL expression, as add_run() pastes it in: a quote, the 36 characters of the uuid,
  // then the closing quote and the cast. Below, substr(1, 36) takes the bare uuid out again.
  const std::string a = "'" + to_string(new_uuid_v4()) + "'::uuid";
  const std::string b = "'" + to_string(new_uuid_v4()) + "'::uuid";
  // A's runs are 10, 9, 8 and 7 minutes old, all earlier than B's single run. Taking runs by time
  // alone would fill the free permits with A's.
  for (int i = 0; i < 4; ++i) {
    add_run("w1", "now() - interval '" + std::to_string(10 - i) + " minutes'", "pending", "NULL", a);
  }
  add_run("w1", "now() - interval '1 minute'", "pending", "NULL", b);
  // A's first run holds its permit until the test lets go of it.
  std::vector<core::OwnerPermit> busy;
  busy.push_back(*context.worker_semaphore->try_acquire(
      Owner::organization(*parse_uuid(a.substr(1, 36)))));
  // Three permits are free, but A's share is 2 and one of those is held, so A gets one run. B gets
  // its only run, and the third permit stays unused.
  EXPECT_EQ(*run(run_worker_cycle(context)), 2u) << "one more of A's and B's";
  EXPECT_EQ(count("status <> 'pending' AND organization_uuid = " + a), 1u);
  EXPECT_EQ(count("status <> 'pending' AND organization_uuid = " + b), 1u);
  // Only the run of 10 minutes ago lies before this limit; the next one is 9 minutes old.
  EXPECT_EQ(count("status <> 'pending' AND organization_uuid = " + a +
                  " AND scheduled_at < now() - interval '9 minutes 30 seconds'"),
            1u)
      << "A's earliest run first";

  // Waits until both claimed runs have given back their permits, 4 less the one still held, so
  // that all four are free once busy is cleared.
  ASSERT_TRUE(eventually([&] { return context.worker_semaphore->available() == 3; }));
  busy.clear();
  // A's three waiting runs would otherwise compete with the node's runs in the next cycle.
  sql("DELETE FROM cx_scheduler_job_runs WHERE status = 'pending'");
  for (int i = 0; i < 4; ++i) add_run("w1", "now() - interval '1 second'");
  // These runs have no organization. Four claims are twice the share of an organization, so that
  // limit does not hold for the node.
  EXPECT_EQ(*run(run_worker_cycle(context)), 4u) << "the node's runs take every permit";
}

// Neither the 12 permits nor the 15 due runs are the limit here, so the 10 is a bound of the cycle
// itself. The earliest go first: the runs 15 to 6 seconds old are taken and the 5 youngest wait.
TEST_F(WorkerTest, AtMostTenPerTick) {
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  auto context = context_for("w1", 12, sender, services);
  for (int i = 0; i < 15; ++i) add_run("w1", "now() - interval '" + std::to_string(i + 1) + " seconds'");
  EXPECT_EQ(*run(run_worker_cycle(context)), 10u);
  ASSERT_TRUE(eventually([&] { return count("status = 'failed'") == 10; }));
  EXPECT_EQ(count("status = 'pending' AND scheduled_at > now() - interval '6 seconds'"), 5u);
}

TEST_F(WorkerTest, StaleRunsOfThisWorkerFail) {
  const auto old_here = add_run("w1", "now()", "running", "now() - interval '40 minutes'");
  const auto recent_here = add_run("w1", "now()", "running", "now() - interval '5 minutes'");
  const auto old_elsewhere = add_run("w2", "now()", "running", "now() - interval '40 minutes'");
  ::unsetenv("CORVANE__JOB_STALE_TIMEOUT_MINUTES");
  // With the variable unset the limit is 30 minutes: 40 is over it, 5 is not, and the run of w2 is
  // left to its own worker.
  EXPECT_EQ(*run(recover_stale_job_runs("w1")), 1u);
  // The keys come in the order of the SELECT in row(). Besides the error, a recovered run also
  // gets its finish time.
  EXPECT_EQ(json::to_text(row(old_here)),
            R"({"status":"failed","error":"Job exceeded stale timeout","failure_type":"stale_timeout",)"
            R"("result_size_bytes":null,"http_status_code":null,"finished":true})");
  EXPECT_EQ(row(recent_here).at("status"), "running");
  EXPECT_EQ(row(old_elsewhere).at("status"), "running");
  ::setenv("CORVANE__JOB_STALE_TIMEOUT_MINUTES", "0", 1);
  // With a limit of zero the run of 5 minutes is stale too. The count is 1 because the first run
  // has already failed and the other old one belongs to w2.
  EXPECT_EQ(*run(recover_stale_job_runs("w1")), 1u);
  ::unsetenv("CORVANE__JOB_STALE_TIMEOUT_MINUTES");
  EXPECT_EQ(row(recent_here).at("status"), "failed");

  // The text has to be a whole number with an optional sign. Empty text, a lone sign, letters and
  // a fraction give the default of 30, while zero and negative numbers are taken as they are.
  const std::pair<const char*, std::int64_t> settings[] = {
      {"", 30}, {"abc", 30}, {"+", 30}, {"-", 30}, {"+45", 45}, {"-5", -5}, {"0", 0}, {"1.5", 30}};
  for (const auto& [value, expected] : settings) {
    ::setenv("CORVANE__JOB_STALE_TIMEOUT_MINUTES", value, 1);
    EXPECT_EQ(stale_timeout_minutes(), expected) << value;
  }
  ::unsetenv("CORVANE__JOB_STALE_TIMEOUT_MINUTES");
  // Marking a run that does not exist changes no row and still counts as success.
  EXPECT_TRUE(run(mark_job_run_failed(new_uuid_v4(), "x", "y")));
}

TEST_F(WorkerTest, ACompletedRunIsUploadedAndOldRunsArePruned) {
  add_job();
  // Runs one hour apart from the start of 2025, odd ones completed and even ones failed, so
  // pruning has to count both kinds of finished run together.
  for (int i = 0; i < 55; ++i) {
    add_run("w1", "timestamptz '2025-01-01T00:00:00Z' + interval '" + std::to_string(i) + " hours'",
            i % 2 ? "completed" : "failed");
  }
  add_run("w1", "now()", "pending");  // never pruned
  // Half past eleven at night in UTC: in a zone an hour ahead it would already be the 8th, so the
  // date in the object key below also shows that UTC is used.
  const auto run_uuid = add_run("w1", "timestamptz '2025-03-07T23:30:00Z'", "running", "now()");
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  ::unsetenv("CORVANE__MAX_UPLOAD_SIZE_BYTES");
  auto done = run(execute_job_run(claimed(run_uuid), "w1", sender, services));
  ASSERT_TRUE(done) << done.error();

  const auto record = row(run_uuid);
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("http_status_code"), 200);
  EXPECT_TRUE(record.at("error").is_null());
  // The queue keeps its order: the upload of the result comes first and the delete from pruning
  // after it.
  auto upload = run(receiver.receive());
  ASSERT_TRUE(upload);
  const auto* stored = std::get_if<object_storage::S3Upload>(&*upload);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->key, "job-results/" + to_string(org) + "/2025/03/07/" + to_string(config) + "/" +
                             to_string(job) + "/" + run_uuid + ".json");
  // The recorded size is the length in bytes of exactly the body that was queued.
  EXPECT_EQ(record.at("result_size_bytes").to_number<std::int64_t>(),
            static_cast<std::int64_t>(stored->body.size()));
  auto body = boost::json::parse(stored->body);
  // The result of an action is found under its name, here "Total", inside the "data" of the body.
  EXPECT_EQ(json::to_text(body.at("data").at("Total").at("data")), R"({"total":3})");

  // 56 finished runs: the 6 oldest are gone and one delete of their 6 keys is queued, oldest first.
  auto prune = run(receiver.receive());
  ASSERT_TRUE(prune);
  const auto* deleted = std::get_if<object_storage::S3Delete>(&*prune);
  ASSERT_NE(deleted, nullptr);
  // 55 old runs and the one just completed make 56, and 50 are kept. The oldest six are those of
  // 00:00 to 05:00 on 1 January, which is why the first key carries that date.
  ASSERT_EQ(deleted->keys.size(), 6u);
  EXPECT_NE(deleted->keys[0].find("/2025/01/01/"), std::string::npos) << deleted->keys[0];
  EXPECT_EQ(count("status IN ('completed', 'failed')"), 50u);
  EXPECT_EQ(count("status = 'pending'"), 1u);
  EXPECT_EQ(LogLines::get().count("\"job completed\""), 1u);
  // The log line has the text None for the status code although the row holds 200; the two are not
  // filled from the same value.
  EXPECT_NE(LogLines::get().matching("\"job completed\"")[0].find("\"http_status_code\":\"None\""),
            std::string::npos);
}

// The first run measures the size of the result, and the limit is then set to exactly that size
// and to one byte less. This works because the same job gives a result of the same size each time.
TEST_F(WorkerTest, TheUploadLimitIsInclusive) {
  add_job();
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  const auto first = add_run("w1", "now()", "running", "now()");
  ASSERT_TRUE(run(execute_job_run(claimed(first), "w1", sender, services)));
  const auto size = row(first).at("result_size_bytes").to_number<std::int64_t>();
  ASSERT_TRUE(run(receiver.receive()));  // the first upload

  ::setenv("CORVANE__MAX_UPLOAD_SIZE_BYTES", std::to_string(size).c_str(), 1);
  const auto exact = add_run("w1", "now()", "running", "now()");
  ASSERT_TRUE(run(execute_job_run(claimed(exact), "w1", sender, services)));
  auto queued = run(receiver.receive());
  // A body as large as the limit is still uploaded.
  ASSERT_TRUE(queued && std::holds_alternative<object_storage::S3Upload>(*queued));

  ::setenv("CORVANE__MAX_UPLOAD_SIZE_BYTES", std::to_string(size - 1).c_str(), 1);
  const auto over = add_run("w1", "now()", "running", "now()");
  ASSERT_TRUE(run(execute_job_run(claimed(over), "w1", sender, services)));
  ::unsetenv("CORVANE__MAX_UPLOAD_SIZE_BYTES");
  EXPECT_EQ(row(over).at("status"), "completed");
  // Over the limit only the upload is left out; the run completes and its true size is recorded.
  EXPECT_EQ(row(over).at("result_size_bytes").to_number<std::int64_t>(), size);
  EXPECT_EQ(LogLines::get().count("output exceeds maximum upload size, skipping S3 upload"), 1u);
  // Nothing else was queued: a full queue of one would refuse the next send otherwise.
  { auto drop = std::move(sender); }
  // With the sender gone and nothing waiting, receive() ends empty. An upload queued for the third
  // run would have come out here instead.
  EXPECT_FALSE(run(receiver.receive()));
}

TEST_F(WorkerTest, FailuresOfAJobRun) {
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  // No job row: the context fails and so does the run.
  const auto orphan = add_run("w1", "now()", "running", "now()");
  auto no_job = run(execute_job_run(claimed(orphan), "w1", sender, services));
  ASSERT_FALSE(no_job);
  // The reason is handed to the caller and also written to the row, here as a context error.
  EXPECT_EQ(no_job.error(), "Job not found");
  EXPECT_EQ(row(orphan).at("failure_type"), "context_error");

  // The interface is not in the revision: the run fails, the execution itself succeeds.
  add_job("missing");
  const auto missing = add_run("w1", "now()", "running", "now()");
  // A job that fails in its own execution is a normal outcome for the worker: the failure is in
  // the row, and the call reports success.
  EXPECT_TRUE(run(execute_job_run(claimed(missing), "w1", sender, services)));
  EXPECT_EQ(row(missing).at("error"), "Interface 'missing' not found in config");
  EXPECT_EQ(row(missing).at("failure_type"), "execution_error");
  EXPECT_EQ(LogLines::get().count("\"job failed\""), 1u);

  // A limit of zero seconds on the context.
  ::setenv("CORVANE__JOB_CONTEXT_TIMEOUT_SECS", "0", 1);
  const auto hurried = add_run("w1", "now()", "running", "now()");
  auto timed_out = run(execute_job_run(claimed(hurried), "w1", sender, services));
  ::unsetenv("CORVANE__JOB_CONTEXT_TIMEOUT_SECS");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Timed out fetching job context after 0s");
  // The job still names the missing interface, yet the failure is a timeout: the run ended while
  // its context was being fetched, before the interface was looked up.
  EXPECT_EQ(row(hurried).at("failure_type"), "context_timeout");
  EXPECT_EQ(row(hurried).at("error"), "Timed out fetching job context after 0s");

  // An unsigned setting, so "-1" falls back to the default of 30, whereas the stale timeout above
  // accepts "-5". Zero is a real value and does not mean the default.
  const std::pair<const char*, std::uint64_t> settings[] = {
      {"", 30}, {"-1", 30}, {"+", 30}, {"x", 30}, {"+45", 45}, {"0", 0}};
  for (const auto& [value, expected] : settings) {
    ::setenv("CORVANE__JOB_CONTEXT_TIMEOUT_SECS", value, 1);
    EXPECT_EQ(u64_setting("CORVANE__JOB_CONTEXT_TIMEOUT_SECS", 30), expected) << value;
  }
  ::unsetenv("CORVANE__JOB_CONTEXT_TIMEOUT_SECS");
}

// The work is passed in as a callable, so no job row is needed; only the run row has to exist for
// the failure to be written to it.
TEST_F(WorkerTest, APanicMarksTheRunFailed) {
  const auto panicking = add_run("w1", "now()", "running", "now()");
  const auto id = *parse_uuid(panicking);
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
  // exception then comes out when the operation is awaited, as it would from a real job.
  auto boom = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    throw std::runtime_error("boom");
    co_return std::expected<void, std::string>{};
  };
  run(run_guarded_job(id, boom));
  EXPECT_EQ(row(panicking).at("error"), "Panic during execution: boom");
  EXPECT_EQ(row(panicking).at("failure_type"), "panic");
  EXPECT_EQ(LogLines::get().count("Job panicked: boom"), 1u);
  auto odd = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    // An int is not a std::exception and has no message, so a fixed text stands in for it.
    throw 42;
    co_return std::expected<void, std::string>{};
  };
  run(run_guarded_job(id, odd));
  // The same row is used again: a run that has already failed takes the newer error.
  EXPECT_EQ(row(panicking).at("error"), "Panic during execution: unknown panic");
}

TEST_F(WorkerTest, TheResultReachesTheObjectStore) {
  REQUIRE_S3_PEER(peer);
  add_job();
  // The client talks to the local peer with the peer's own keys and bucket, so the result goes
  // through a real HTTP upload.
  auto uploader = std::make_shared<object_storage::S3Uploader>(object_storage::S3Uploader{
      object_storage::static_s3_client(peer.endpoint, "auto", peer.access_key_id,
                                       peer.secret_access_key),
      peer.bucket, 10});
  auto [sender, receiver] = object_storage::make_s3_upload_queue(8);
  // The receiver moves into the uploader, which runs beside the test. From here on the test can
  // only look at the store, not at the queue.
  boost::asio::co_spawn(testing::runtime().io_context(),
                        object_storage::run_s3_uploader(std::move(receiver), uploader),
                        boost::asio::detached);
  const auto run_uuid = add_run("w1", "timestamptz '2025-03-07T23:30:00Z'", "running", "now()");
  ASSERT_TRUE(run(execute_job_run(claimed(run_uuid), "w1", sender, services)));
  const std::string key = "job-results/" + to_string(org) + "/2025/03/07/" + to_string(config) +
                          "/" + to_string(job) + "/" + run_uuid + ".json";
  // execute_job_run() returns once the upload is queued, not once it is stored, so the object has
  // to be waited for.
  ASSERT_TRUE(eventually([&] { return object_storage::testing::http_get(peer.object_url(key)).status == 200; }));
  const auto object = object_storage::testing::http_get(peer.object_url(key));
  // What the store returns is as long as the size in the row, so the body arrived whole.
  EXPECT_EQ(static_cast<std::int64_t>(object.body.size()),
            row(run_uuid).at("result_size_bytes").to_number<std::int64_t>());
}

TEST_F(WorkerTest, TheServiceRunsTheRunsOfThisNode) {
  add_job();
  // The options below carry no worker name: the service claims under the host name, so the run has
  // to be targeted at it.
  const auto due = add_run(host_name(), "now() - interval '1 second'");
  WorkerServiceOptions options;
  options.services = services;
  // An uploader that could not be made does not stop the service: it logs the failure once, and
  // the run below still completes.
  options.uploader = std::unexpected(std::string("no object store in this test"));
  // A short period, so the due run is picked up soon after the start.
  options.tick_period = 100ms;
  boost::asio::co_spawn(testing::runtime().io_context(), start_worker_service(std::move(options)),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return row(due).at("status") == "completed"; }));
  EXPECT_EQ(LogLines::get().count("worker service started"), 1u);
  EXPECT_EQ(LogLines::get().count("failed to initialize S3 uploader"), 1u);
  // The durable run store is the control-plane pool.
  EXPECT_TRUE(deferred::run_store_installed());
}

// One worker node of TwoWorkersRunOnlyTheirOwnRuns, run by that test in a process with a host name
// of its own: the worker service on the control-plane tables of the parent's database, logging
// to standard error, until it is killed.
TEST(WorkerNode, DISABLED_ServesUntilKilled) {
  // The parent passes its own database through the environment. The DISABLED_ prefix keeps this
  // test out of normal runs, and without the variable it fails at once instead of serving.
  const char* url = std::getenv("CORVANE_TEST_WORKER_NODE_DB");
  ASSERT_NE(url, nullptr) << "started by TwoWorkersRunOnlyTheirOwnRuns";
  // The parent reads this process's standard error to learn which runs it started, so the info
  // lines have to be written.
  log::install_global_logger(
      std::make_unique<log::Logger>(log::Filter::of_level(log::LevelFilter::Info)));
  auto pool = run(postgres::pg_pool_from_url(url));
  ASSERT_TRUE(pool) << pool.error();
  // This process has none of the parent's state after exec, so it installs the pool and the
  // process services itself before the worker starts.
  postgres::install_control_plane_pool(std::move(*pool));
  runners::install_process_services(RunMode::Server);
  WorkerServiceOptions options;
  options.services = deferred::deferred_run_services(RunMode::ManagedServer);
  options.uploader = std::unexpected(std::string("no object store in this test"));
  options.tick_period = 100ms;
  boost::asio::co_spawn(testing::runtime().io_context(), start_worker_service(std::move(options)),
                        boost::asio::detached);
  // The service works on the runtime's io_context; this thread only keeps the process alive until
  // it is killed.
  for (;;) std::this_thread::sleep_for(1h);
}

// Worker names are host names: two nodes, each in a UTS namespace of its own, claim and run only
// the runs targeted at them; a run for a third name stays pending.
TEST_F(WorkerTest, TwoWorkersRunOnlyTheirOwnRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "host names of their own need root (a UTS namespace)";
  add_job();
  const std::vector<std::string> names = {"corvane-worker-a", "corvane-worker-b"};
  // The run uuids for each name, at the same index as the name, to be compared at the end with
  // what each node says it started.
  std::vector<std::set<std::string>> targeted(names.size());
  for (int i = 0; i < 3; ++i) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      targeted[n].insert(add_run(names[n], "now() - interval '1 second'"));
    }
  }
  // No node has this name, so a worker that ignored the target would be caught by this run.
  const auto elsewhere = add_run("corvane-worker-c", "now() - interval '1 second'");

  corvane::testing::TempDir dir;
  std::vector<std::unique_ptr<corvane::testing::Process>> nodes;
  for (const auto& name : names) {
    // The child takes its host name and becomes this test binary running the worker node.
    // Everything it needs is made here: the forked child of this threaded process only calls.
    auto become_node = [name, self = std::filesystem::read_symlink("/proc/self/exe").string(),
                        also = std::string("--gtest_also_run_disabled_tests"),
                        filter = std::string("--gtest_filter=WorkerNode.DISABLED_ServesUntilKilled")]()
        mutable {
      // The new namespace has to come first: sethostname() then changes the name for this child
      // alone and not for the whole machine. _exit() leaves without running the exit handlers and
      // buffers copied from the parent.
      if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) ::_exit(126);
      // execv() wants pointers to writable characters. They point into the strings the lambda
      // owns, which is why it is mutable.
      char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
      ::execv(self.c_str(), argv);
      ::_exit(127);
    };
    // The command is empty because the child replaces itself in become_node; the database is
    // handed over in its environment.
    nodes.push_back(std::make_unique<corvane::testing::Process>(
        std::vector<std::string>{}, dir.path(),
        std::vector<std::pair<std::string, std::string>>{
            {"CORVANE_TEST_WORKER_NODE_DB", testing::process_database()}},
        become_node));
  }
  // True once every run targeted at either node has completed; the run for the third name is not
  // among them.
  const auto all_done = [&] {
    for (const auto& runs : targeted) {
      for (const auto& uuid : runs) {
        if (row(uuid).at("status") != "completed") return false;
      }
    }
    return true;
  };
  // A longer limit than elsewhere, as two processes have to start and connect first. If it runs
  // out, the output of both nodes is shown.
  ASSERT_TRUE(eventually(all_done, 60s)) << nodes[0]->err() << nodes[1]->err();
  EXPECT_EQ(row(elsewhere).at("status"), "pending");
  for (std::size_t n = 0; n < names.size(); ++n) {
    const auto log = nodes[n]->err();
    std::set<std::string> started;
    // Collects the runs this node says it started. Equal sets mean that it ran all of its own and
    // none of the other node's, which the status in the table alone could not show.
    for (const auto& fields : fields_of(split_lines(log), "starting job execution")) {
      started.insert(std::string(fields.at("run_uuid").as_string()));
    }
    EXPECT_EQ(started, targeted[n]) << log;
    const auto service = fields_of(split_lines(log), "worker service started");
    ASSERT_EQ(service.size(), 1u) << log;
    // The service took the host name of its own namespace as its worker name, which is what keeps
    // the two nodes on one machine apart.
    EXPECT_EQ(service[0].at("worker_name").as_string(), names[n]);
  }
}

}  // namespace
}  // namespace corvane::scheduler
