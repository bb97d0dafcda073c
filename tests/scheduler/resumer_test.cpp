// The resumers of suspended runs against the real run store: callbacks and deadlines, runs whose
// configuration or interface is gone, batches of 25, the leases of a batch kept while it is worked
// through, and
// the managed resumer loading the revision deployed for the run's environment.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "core/json_write.hpp"
#include "deferred/resume.hpp"
#include "deferred/services.hpp"
#include "telemetry/api_counter.hpp"
#include "loading/config_registry.hpp"
#include "loading/config_store.hpp"
#include "runners/interface_run.hpp"
#include "runners/process_services.hpp"
#include "scheduler/resumer.hpp"
#include "support.hpp"

namespace corvane::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::run;
using testing::sql;

// Most tests drive resume passes against a live database. The fixture parks runs through the
// interface runner or writes them as rows, and a test makes them due by answering a token or
// moving resume_at. It then runs a pass to its end and judges it by the captured log lines and the
// rows left in cx_deferred_runs. Those counts are absolute, so the fixture empties the table and
// clears the log before each test. The managed tests build on the same fixture and add
// configuration and revision rows, while the CallbackOutcome and ResumerQuery tests call the
// helpers directly.
constexpr std::string_view kNilOrg = "00000000-0000-0000-0000-000000000000";

// The token of a wait comes from the request body, so each test picks the token it answers later.
// slow_approval adds a two-second pause after the answer, long enough to watch a lease being
// renewed. slow waits for no callback and just holds a pass for 1.5 seconds.
constexpr const char* kApprovals = R"({"name": "approvals", "interfaces": {
  "request_approval": {"actions": [
    {"name": "Approve", "wait_for_callback": {"token": "a|body::token|", "timeout": "1h"}},
    {"name": "Done", "depends_on": ["Approve"], "input": "a|Approve|"}]},
  "slow_approval": {"actions": [
    {"name": "Approve", "wait_for_callback": {"token": "a|body::token|", "timeout": "1h"}},
    {"name": "Pause", "depends_on": ["Approve"], "delay": "2s"}]},
  "quick": {"actions": [{"name": "Say", "json_output": {"ok": true}}]},
  "slow": {"actions": [{"name": "Pause", "delay": "1500ms"}]}}})";

// Parses the text anew on each call, so every caller owns a separate object. The uuid has to be
// set before the move into the const pointer; the managed tests pass one so that the parked run
// can be matched to its configuration row.
std::shared_ptr<const config::IntegrationConfig> approvals(std::optional<std::string> cx_uuid = {}) {
  auto config = config::deserialize_integration_config_from_value(boost::json::parse(kApprovals));
  EXPECT_TRUE(config) << (config ? "" : config.error());
  config->cx_uuid = std::move(cx_uuid);
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

using testing::lines_with;

// Counts rows in whatever state they are: waiting, due or leased. A run leaves this count only
// when its row is deleted, on finishing or on being dropped.
std::size_t stored_runs() { return sql("SELECT run_uuid FROM cx_deferred_runs").size(); }

struct ResumerTest : ::testing::Test {
  std::filesystem::path key = "/resumer-test/approvals.yaml";
  std::shared_ptr<runners::RunServices> services;

  void SetUp() override {
    REQUIRE_SCHEDULER_DB();
    runners::install_process_services(RunMode::Server);
    // ensure_deferred_runs_table takes no pool, so the store has to be installed before it is
    // called.
    deferred::install_run_store(testing::process_pool());
    ASSERT_TRUE(run(deferred::ensure_deferred_runs_table()));
    testing::sql_script("TRUNCATE cx_deferred_runs");
    services = deferred::deferred_run_services(RunMode::Server);
    // Runs written by store() carry just a configuration name. This entry is what lets a pass find
    // "approvals", while a name such as "vanished" finds nothing.
    loading::config_registry().replace(
        key, std::make_shared<const loading::ConfigStore>(loading::file_store(
                 approvals(), loading::ConfigOrigin::Directory, key, {}, false)));
    // Cleared last, so that lines logged during the set-up don't enter a test's counts.
    LogLines::get().clear();
  }
  // The registry outlives the fixture object, so the entry is taken out again for the tests that
  // follow.
  void TearDown() override { loading::config_registry().remove(key); }

  // Runs the interface until it parks itself; the run's uuid.
  std::string park(std::string interface, std::string token,
                   std::shared_ptr<const config::IntegrationConfig> config = approvals(),
                   std::string organization = {}, std::string environment = {}) {
    runners::RunRequest request;
    request.organization_uuid = std::move(organization);
    request.environment = std::move(environment);
    request.interface_name = std::move(interface);
    request.config = std::move(config);
    request.input.body = boost::json::object{{"token", token}};
    auto result = run(runners::run_interface(std::move(request), services));
    // A run that parks itself answers 202 and carries its uuid one level down, under "data". Any
    // other status means the interface ended without waiting.
    EXPECT_EQ(result.http_code, 202) << json::to_text(result.data);
    return std::string(result.data.at("data").at("run_uuid").as_string());
  }
  // A stored run due now, written directly.
  void store(std::string config_name, std::string interface, std::optional<std::string> config_uuid = {},
             std::string environment = "production", std::string org = std::string(kNilOrg)) {
    records::DeferredRun row;
    row.run_uuid = to_string(new_uuid_v4());
    row.org_uuid = std::move(org);
    row.environment = std::move(environment);
    row.config_name = std::move(config_name);
    row.config_uuid = std::move(config_uuid);
    row.interface_name = std::move(interface);
    row.input = boost::json::object();
    // The 0 makes the row due as soon as it is written, so these tests need no update of
    // resume_at. A failing ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(run(deferred::park_deferred_run(row, 0, std::nullopt, 100000)));
  }
  // Each call makes a new counter. A test that reads the counts must keep the context it gave to
  // the pass, as a second call would show an empty one.
  SelfHostedContext context() {
    return SelfHostedContext{services, std::make_shared<telemetry::ApiCounter>()};
  }
};

// Follows two runs of the same interface, one answered and one left silent, until a single pass
// finishes both.
TEST_F(ResumerTest, ACallbackOrItsDeadlineFinishesTheRun) {
  park("request_approval", "tok-answered");
  park("request_approval", "tok-silent");
  EXPECT_EQ(stored_runs(), 2u);
  // Nothing due yet: the pass claims nothing and logs nothing.
  run(resume_due_runs(context()));
  EXPECT_TRUE(lines_with("resuming suspended runs").empty());

  // park() was given no organization here, and such runs are found under the nil uuid.
  auto answered = run(deferred::resume_deferred_run_by_token(std::string(kNilOrg), "tok-answered",
                                                             boost::json::parse(R"({"ok":1})")));
  ASSERT_TRUE(answered && *answered);
  // Only the silent run has no callback body, so this brings its one-hour deadline forward to now
  // and leaves the answered row as the callback set it.
  sql("UPDATE cx_deferred_runs SET resume_at = now() WHERE callback_body IS NULL");
  auto ctx = context();
  run(resume_due_runs(ctx));
  ASSERT_EQ(lines_with("resuming suspended runs").size(), 1u);
  EXPECT_EQ(lines_with("resuming suspended runs")[0].at("count"), 2);
  const auto finished = lines_with("resumed run finished");
  ASSERT_EQ(finished.size(), 2u);
  std::vector<std::string> codes;
  // to_text keeps the JSON quotes, so the logged string None can't be mistaken for a null or a
  // number.
  for (const auto& line : finished) codes.push_back(json::to_text(line.at("http_code")));
  std::sort(codes.begin(), codes.end());
  // Neither answer carries a status of its own (the deadline's error sits on the waiting action).
  EXPECT_EQ(codes, (std::vector<std::string>{"\"None\"", "\"None\""}));
  EXPECT_EQ(stored_runs(), 0u);

  // Resumed runs count their time, not a start.
  bool timed = false;
  for (const auto& [key, total] : ctx.api_counter->counts()) {
    EXPECT_NE(key.metric, "count");
    EXPECT_EQ(key.labels.origin, "schedule");
    EXPECT_EQ(key.labels.mode, "unmanaged");
    timed = timed || key.metric == "ms";
  }
  // With an empty counter the loop above would check nothing and pass, so at least one "ms" entry
  // is demanded.
  EXPECT_TRUE(timed);
}

// Works on a claimed run in memory. The list holds "Approve" twice, at 1 and 2, to show that only
// index 1 is changed and its neighbours stay equal to what was saved.
TEST(CallbackOutcome, TheWaitingActionGetsTheBodyOrTheTimeOut) {
  // Each saved action starts with a waiting marker and earlier errors, so that the checks can tell
  // what is replaced, cleared or kept.
  auto saved = [](std::string name) {
    records::DeferredAction a;
    a.name = std::move(name);
    a.data = boost::json::object{{"waiting_for_callback", true}};
    a.error = "earlier";
    a.errors = std::vector<std::string>{"earlier"};
    return a;
  };
  deferred::ClaimedRun claimed;
  claimed.run.callback_action = "Approve";
  claimed.run.actions = {saved("Other"), saved("Approve"), saved("Approve")};
  claimed.callback_body = boost::json::parse(R"({"approved":true})");
  auto with_body = deferred::claimed_actions(claimed);
  EXPECT_TRUE(with_body[1].completed);
  EXPECT_FALSE(with_body[1].skipped);
  EXPECT_EQ(json::to_text(with_body[1].data), R"({"approved":true})");
  // A callback body clears both the single error and the list; the time-out below replaces the
  // first and keeps the second.
  EXPECT_FALSE(with_body[1].error || with_body[1].errors);
  EXPECT_EQ(with_body[0], saved("Other"));
  EXPECT_EQ(with_body[2], saved("Approve"));  // only the first of the name

  // A missing body and a body of JSON null are both treated as a time-out, so a caller who answers
  // with null gets the same result as nobody answering.
  for (auto body : {std::optional<boost::json::value>(), std::optional<boost::json::value>(nullptr)}) {
    claimed.callback_body = body;
    auto timed_out = deferred::claimed_actions(claimed);
    EXPECT_TRUE(timed_out[1].data.is_null());
    EXPECT_EQ(timed_out[1].error, "timed out waiting for the callback; nobody resumed this run");
    EXPECT_EQ(timed_out[1].errors, std::vector<std::string>{"earlier"});
  }
  // A name that matches no action, or no name at all, leaves the list exactly as it was saved.
  claimed.run.callback_action = "Nobody";
  EXPECT_EQ(deferred::claimed_actions(claimed), claimed.run.actions);
  claimed.run.callback_action.reset();
  EXPECT_EQ(deferred::claimed_actions(claimed), claimed.run.actions);
}

// Takes the time-out one step further than the test above: resume_claimed_run has to carry on with
// the actions behind the failed wait.
TEST(CallbackOutcome, ARunPastItsDeadlineGoesOnWithTheTimeOutError) {
  runners::install_process_services(RunMode::Server);
  deferred::ClaimedRun claimed;
  claimed.run.interface_name = "request_approval";
  claimed.run.callback_action = "Approve";
  records::DeferredAction waiting;
  waiting.name = "Approve";
  // The wait is saved as completed, with its marker as data. callback_body is never set on this
  // claim, which is what selects the time-out.
  waiting.completed = true;
  waiting.data = boost::json::object{{"waiting_for_callback", true}};
  claimed.run.actions = {waiting};
  claimed.run.input = boost::json::object();
  auto result = run(deferred::resume_claimed_run(claimed, approvals(),
                                                 deferred::deferred_run_services(RunMode::Server)));
  const auto& actions = result.data.at("data");
  EXPECT_EQ(actions.at("Approve").at("error"),
            "timed out waiting for the callback; nobody resumed this run");
  EXPECT_TRUE(actions.at("Approve").at("data").is_null());
  // Done takes Approve's result as its input, and that is null after the time-out. at() throws on
  // a missing key, so this also shows that Done has an entry in the answer.
  EXPECT_TRUE(actions.at("Done").at("data").is_null());
}

// The first run names a configuration that isn't registered, the second a registered one without
// that interface. Each gets its own log line naming the missing part.
TEST_F(ResumerTest, RunsWhoseConfigurationOrInterfaceIsGoneAreDropped) {
  store("vanished", "anything");
  store("approvals", "removed_interface");
  run(resume_due_runs(context()));
  const auto no_config = lines_with("dropping a suspended run whose config no longer exists");
  ASSERT_EQ(no_config.size(), 1u);
  EXPECT_EQ(no_config[0].at("config"), "vanished");
  EXPECT_TRUE(no_config[0].contains("run_uuid"));
  const auto no_interface = lines_with("dropping a suspended run whose interface no longer exists");
  ASSERT_EQ(no_interface.size(), 1u);
  EXPECT_EQ(no_interface[0].at("interface"), "removed_interface");
  // Dropping deletes the row. Left in place, it would come due again and be claimed by later
  // passes with the same outcome.
  EXPECT_EQ(stored_runs(), 0u);
}

// 30 due runs need two passes: the first takes 25 and leaves 5, the second takes those 5. The log
// isn't cleared in between, so index 1 is the second pass and the finished lines add up to 30.
TEST_F(ResumerTest, APassTakesTwentyFiveRuns) {
  for (int i = 0; i < 30; ++i) store("approvals", "quick");
  run(resume_due_runs(context()));
  EXPECT_EQ(lines_with("resuming suspended runs").at(0).at("count"), 25);
  EXPECT_EQ(stored_runs(), 5u);
  run(resume_due_runs(context()));
  EXPECT_EQ(lines_with("resuming suspended runs").at(1).at("count"), 5);
  EXPECT_EQ(lines_with("resumed run finished").size(), 30u);
  EXPECT_EQ(stored_runs(), 0u);
}

TEST_F(ResumerTest, TheLeaseMovesOnWhileARunIsResumed) {
  park("slow_approval", "tok-slow");
  ASSERT_TRUE(*run(deferred::resume_deferred_run_by_token(std::string(kNilOrg), "tok-slow",
                                                          boost::json::object())));
  auto ctx = context();
  // With a renewal every 300 ms, the two-second pause leaves room for about six. The test asks for
  // three different values, the first of which may be the claim itself.
  ctx.lease.renewal = 300ms;
  // The pass runs on the runtime's threads and hands back a future, which leaves this thread free
  // to watch the row meanwhile.
  auto pass = boost::asio::co_spawn(testing::runtime().io_context(), resume_due_runs(ctx),
                                    boost::asio::use_future);
  std::vector<std::string> leases;
  while (pass.wait_for(100ms) != std::future_status::ready) {
    // The text has a fixed width, so within one day comparing strings compares times. The
    // 290-second test picks out samples taken under a lease, since an answered run that isn't yet
    // claimed is already due.
    auto rows = sql("SELECT to_char(resume_at, 'HH24:MI:SS.US') AS at, resume_at > now() + "
                    "interval '290 seconds' AS leased FROM cx_deferred_runs");
    // The row is gone once the run has finished, so a late sample may come back empty.
    if (rows.size() == 1 && rows[0].at("leased") == true) {
      const std::string at(rows[0].at("at").as_string());
      // Polling is faster than renewing, so the same value is seen several times; only changes are
      // recorded.
      if (leases.empty() || leases.back() != at) leases.push_back(at);
    }
  }
  // get() rethrows whatever the pass threw, which waiting alone would not show.
  pass.get();
  // Claimed once, then pushed forward while the two-second pause ran.
  EXPECT_GE(leases.size(), 3u);
  EXPECT_TRUE(std::is_sorted(leases.begin(), leases.end()));
  EXPECT_EQ(lines_with("resumed run finished").size(), 1u);
  EXPECT_EQ(stored_runs(), 0u);
}

TEST_F(ResumerTest, RunsWaitingBehindSlowRunsOfTheirBatchAreNotTakenByAnotherNode) {
  // Three runs of 1.5 seconds each, claimed together for one second: the last waits three
  // seconds behind the others, past the claim, and only the pass's renewals keep it.
  for (int i = 0; i < 3; ++i) store("approvals", "slow");
  auto ctx = context();
  // The claim lasts one second and is renewed every 200 ms, so several renewals fit into each
  // claim.
  ctx.lease = {.secs = 1, .renewal = 200ms};
  const auto started = std::chrono::steady_clock::now();
  auto pass = boost::asio::co_spawn(testing::runtime().io_context(), resume_due_runs(ctx),
                                    boost::asio::use_future);
  // Another node's passes meanwhile.
  std::size_t claims = 0;
  std::size_t taken = 0;
  while (pass.wait_for(100ms) != std::future_status::ready) {
    // Claims with the normal batch size and lease. Any row whose resume_at had slipped into the
    // past would be taken here and counted.
    auto claimed = run(deferred::claim_due_deferred_runs(kResumeBatch, kResumeLeaseSecs));
    ASSERT_TRUE(claimed) << claimed.error();
    taken += claimed->size();
    ++claims;
  }
  pass.get();
  // Worked one after another, three runs of 1.5 seconds take about 4.5. Four seconds or more
  // proves that they did not overlap and that the last one outwaited its first claim.
  ASSERT_GE(std::chrono::steady_clock::now() - started, 4s);
  // One attempt per 100 ms over 4.5 seconds gives at most about 45. Asking for 30 allows for the
  // time of the queries and still covers the whole pass closely.
  EXPECT_GE(claims, 30u);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(lines_with("resumed run finished").size(), 3u);
  EXPECT_EQ(stored_runs(), 0u);
}

// The managed resumer: configurations come from the control-plane tables.
struct ManagedResumerTest : ResumerTest {
  // New uuids for every test keep its configuration rows apart from those of other tests.
  std::string org = to_string(new_uuid_v4());
  std::string config_uuid = to_string(new_uuid_v4());

  void SetUp() override {
    ResumerTest::SetUp();
    // A fatal failure or a skip returns only from the base SetUp, so it has to be checked here
    // before going on.
    if (HasFatalFailure() || IsSkipped()) return;
    testing::use_control_plane();
  }
  // Adds a revision that nothing points to yet; deploy() puts it into use. The column takes any
  // valid JSON, which lets a test store one that is no configuration.
  std::string revision(const std::string& config_json) {
    const std::string uuid = to_string(new_uuid_v4());
    sql("INSERT INTO cx_configuration_revisions (uuid, configuration_uuid, config_json) VALUES "
        "($1::uuid, $2::uuid, $3::jsonb)",
        {boost::json::value(uuid), boost::json::value(config_uuid), boost::json::value(config_json)});
    return uuid;
  }
  // Points one environment at a revision. The environment is joined into the statement because a
  // column name can't be a bound parameter, so it must be the name of an existing column.
  void deploy(const std::string& environment, const std::string& revision_uuid) {
    // A second deploy of the same configuration finds its row already there and goes straight on
    // to the update.
    sql("INSERT INTO cx_configurations (uuid, organization_uuid) VALUES ($1::uuid, $2::uuid) ON "
        "CONFLICT DO NOTHING",
        {boost::json::value(config_uuid), boost::json::value(org)});
    sql("UPDATE cx_configurations SET " + environment + " = $2::uuid WHERE uuid = $1::uuid",
        {boost::json::value(config_uuid), boost::json::value(revision_uuid)});
  }
  ManagedResumerContext managed() {
    ManagedResumerContext c;
    c.services = services;
    c.api_counter = std::make_shared<telemetry::ApiCounter>();
    c.region = "eu-test";
    return c;
  }
};

TEST_F(ManagedResumerTest, ARunResumesWithTheRevisionDeployedNow) {
  deploy("production", revision(kApprovals));
  // The uuid inside the configuration goes with the parked run; the resumer needs it, together
  // with the organization and the environment, to look up the deployed revision.
  park("request_approval", "tok-managed", approvals(config_uuid), org, "production");
  ASSERT_TRUE(*run(deferred::resume_deferred_run_by_token(org, "tok-managed",
                                                          boost::json::parse(R"({"yes":1})"))));
  auto ctx = managed();
  run(resume_due_managed_runs(ctx));
  EXPECT_EQ(lines_with("resuming suspended managed runs").at(0).at("count"), 1);
  const auto finished = lines_with("resumed managed run finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("org"), boost::json::value(org));
  EXPECT_EQ(finished[0].at("http_code"), "None");
  EXPECT_EQ(stored_runs(), 0u);
  for (const auto& [key, total] : ctx.api_counter->counts()) {
    EXPECT_EQ(key.labels.mode, "managed");
    EXPECT_EQ(key.labels.region, "eu-test");
    EXPECT_EQ(key.labels.environment, "production");
  }

  // A run parked under the old revision meets a new one without its interface: dropped.
  park("request_approval", "tok-later", approvals(config_uuid), org, "production");
  // The new revision is added beside the old one and only the production column moves, so what the
  // run meets depends on the time of resuming and not of parking.
  deploy("production", revision(R"({"name": "approvals", "interfaces": {}})"));
  sql("UPDATE cx_deferred_runs SET resume_at = now()");
  // Cleared so that the single drop line below can only come from the second pass.
  LogLines::get().clear();
  run(resume_due_managed_runs(managed()));
  EXPECT_EQ(lines_with("dropping a suspended run whose interface no longer exists").size(), 1u);
  EXPECT_EQ(stored_runs(), 0u);
}

// One pass meets five runs, each stopped at a different point of the lookup, and each reason must
// be logged exactly once.
TEST_F(ManagedResumerTest, RunsThatCannotBeResolvedAreDroppedOrKept) {
  // Valid JSON, so the insert succeeds, but it can't be read as a configuration.
  deploy("production", revision(R"({"nope": true})"));
  store("approvals", "request_approval");                                 // no config uuid
  store("approvals", "request_approval", config_uuid, "Production", org);  // unknown environment
  store("approvals", "request_approval", config_uuid, "staging", org);     // nothing deployed there
  store("approvals", "request_approval", config_uuid, "production", org);  // unreadable revision
  store("approvals", "request_approval", "not-a-uuid", "production", org); // query fails: kept
  run(resume_due_managed_runs(managed()));
  EXPECT_EQ(lines_with("dropping a suspended run with no config uuid; it cannot be resolved on "
                       "managed").size(), 1u);
  const auto unknown = lines_with("dropping a suspended run with an unknown environment");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].at("environment"), "Production");
  EXPECT_EQ(lines_with("dropping a suspended run whose config is no longer deployed").size(), 1u);
  EXPECT_EQ(lines_with("unreadable config for a suspended run; dropping it").size(), 1u);
  EXPECT_EQ(lines_with("could not load the config for a suspended run; it will be retried").size(),
            1u);
  // The row left is the one whose query failed on the uuid cast. A failed query doesn't prove that
  // the configuration is gone, so that run is kept for a retry, while the other four are deleted.
  EXPECT_EQ(stored_runs(), 1u);
}

// Only known environment names, in exact case, give a column. The result is joined into the
// statement as text, so a name outside the list must yield nothing.
TEST(ResumerQuery, RevisionColumnsAndTheStatement) {
  EXPECT_EQ(revision_column("production"), "c.production");
  EXPECT_EQ(revision_column("staging"), "c.staging");
  EXPECT_EQ(revision_column("beta"), "c.beta");
  EXPECT_FALSE(revision_column("Production"));
  EXPECT_FALSE(revision_column("local"));
  // The uuid and the organization are both bound and both must match, so a configuration belonging
  // to another organization is not found.
  EXPECT_EQ(deployed_config_query("c.beta"),
            "\n            SELECT r.config_json\n            FROM cx_configurations c\n"
            "            JOIN cx_configuration_revisions r ON c.beta = r.uuid\n"
            "            WHERE c.uuid = $1::uuid AND c.organization_uuid = $2::uuid\n        ");
}

}  // namespace
}  // namespace corvane::scheduler
