// Suspended runs written into a real `cx_deferred_runs`: the row, the per-organisation cap and the
// shared callback token.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "runners/default_services.hpp"
#include "runners/deferred_run.hpp"
#include "runners/pg_run_store.hpp"
#include "support.hpp"
#include "support/pg_service.hpp"

namespace corvane::runners {
namespace {

// The runtime is created once for the suite and shared by its tests, which hand their coroutines
// to run() and wait for the result.
class PgRunStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = std::move(*core::Runtime::create({.worker_threads = 2}));
  }
  // Releases the runtime when the suite ends and does not leave it to static destruction at
  // process exit.
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return core::block_on(*runtime_, std::move(task));
  }

  // Static because the suite-level set-up has no test object to store it in; inline lets the
  // definition stand inside the class.
  static inline std::unique_ptr<core::Runtime> runtime_;
};

// The table as the run store creates it; only these tests use it on the test server.
constexpr std::string_view kTable =
    "DROP TABLE IF EXISTS cx_deferred_runs; "
    "CREATE TABLE cx_deferred_runs (run_uuid text PRIMARY KEY, org_uuid text, environment text, "
    "config_name text, interface_name text NOT NULL, resume_at timestamptz, payload jsonb, "
    "callback_token text, attempts integer NOT NULL DEFAULT 0, callback_body jsonb, "
    "created_at timestamptz NOT NULL DEFAULT now()); "
    "CREATE UNIQUE INDEX cx_deferred_runs_token ON cx_deferred_runs (callback_token) "
    "WHERE callback_token IS NOT NULL;";

// A single completed step that asks for a 90 second suspension. The token is optional: without one
// the column stays null, and the partial unique index does not cover the row, so any number of
// such runs can wait side by side.
RecordList suspended_records(std::optional<std::string> token) {
  auto r = testing::record(0, "wait");
  r.completed = true;
  r.suspend_for_secs = 90;
  r.callback_token = std::move(token);
  return {r};
}

// The smallest run that can be suspended: a named configuration, an interface, an organisation and
// an input. A null store is allowed and stands for a node that has no durable store.
RunContext context(std::shared_ptr<DeferredRunStore> store, std::string org) {
  RunContext run;
  auto config = std::make_shared<config::IntegrationConfig>();
  config->name = "cfg";
  run.config = config;
  run.interface_name = "main";
  run.organization_id = std::move(org);
  run.input = std::make_shared<const templates::InputData>();
  auto services = default_run_services(RunMode::Cli);
  // The services object is made anew for each context, so replacing its store does not reach into
  // another run.
  services->run_store = std::move(store);
  run.services = services;
  return run;
}

// The steps build on each other. The first suspension leaves one row for org-a, the clash must add
// none, and the cap of one is then already reached for org-a but not for org-b.
TEST_F(PgRunStore, RowsCapAndCallbackTokens) {
  REQUIRE_PG_URL(url);
  auto pool = run(postgres::pg_pool_from_url(url));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // Dropping and recreating the table discards rows of an earlier run, which the count of exactly
  // one row below depends on.
  auto made = run(postgres::pg_simple_query(*pool, std::string(kTable)));
  ASSERT_TRUE(made.has_value()) << made.error();
  auto store = std::make_shared<PgDeferredRunStore>(*pool);

  auto first = run(suspend_run(suspended_records("tok"), context(store, "org-a")));
  ASSERT_EQ(first.status, 202) << (first.errors ? first.errors->front() : "");
  // The resume time is compared inside the database, against the clock that also serves now(). A
  // delay of 90 seconds tested against 80 leaves ten seconds for a slow run.
  auto rows = run(postgres::pg_query_json(
      *pool,
      "SELECT run_uuid, interface_name, callback_token, payload->>'callback_action' AS action, "
      "(resume_at - now()) > interval '80 seconds' AS later FROM cx_deferred_runs",
      {}));
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->at(0).as_object();
  // The identifier handed to the caller must be the key of the stored row, or the run could not be
  // found again by it.
  EXPECT_EQ(row.at("run_uuid"), first.data.at("run_uuid"));
  EXPECT_EQ(row.at("callback_token"), "tok");
  EXPECT_EQ(row.at("action"), "wait");
  EXPECT_EQ(row.at("later"), true);

  // The token "tok" is still held by the first row, so the unique index refuses this one. The
  // caller is told about the token instead of getting a raw database error.
  auto clash = run(suspend_run(suspended_records("tok"), context(store, "org-a")));
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(clash.errors, (std::vector<std::string>{
                              "the run reached a long delay but could not be suspended: another "
                              "run in this organisation is already waiting on that callback "
                              "token"}));

  ::setenv("CORVANE__MAX_DEFERRED_RUNS", " 1 ", 1);
  // The cap is in the environment only for these two calls, and its padding checks that blanks are
  // trimmed. Both calls must finish before the variable is removed.
  auto capped = run(suspend_run(suspended_records(std::nullopt), context(store, "org-a")));
  auto other_org = run(suspend_run(suspended_records(std::nullopt), context(store, "org-b")));
  ::unsetenv("CORVANE__MAX_DEFERRED_RUNS");
  EXPECT_EQ(capped.status, 500);
  EXPECT_EQ(capped.errors,
            (std::vector<std::string>{
                "the run reached a long delay but could not be suspended: this organisation "
                "already has 1 runs suspended, which is its limit. They resume on their own as "
                "they come due; raise the limit if this is normal for your workload."}));
  // The cap counts per organisation, so the row of org-a does not use up the allowance of org-b.
  EXPECT_EQ(other_org.status, 202);
}

// Needs no database, hence no fixture and a small runtime of its own. The null store must produce
// an ordinary 500 result with an explanation, not a crash.
TEST(DeferredRunPayload, StoreMissingAndCapReading) {
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 1}));
  auto out = core::block_on(*runtime, suspend_run(suspended_records(std::nullopt),
                                                 context(nullptr, "")));
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.errors, (std::vector<std::string>{
                            "the run reached a long delay but could not be suspended: no durable "
                            "run store is configured"}));
  EXPECT_EQ(max_deferred_runs_from(" 5 "), 5u);
  // Zero is a real limit and is kept, while unreadable text and an unset value fall back to
  // 100000.
  EXPECT_EQ(max_deferred_runs_from("0"), 0u);
  EXPECT_EQ(max_deferred_runs_from("abc"), 100000u);
  EXPECT_EQ(max_deferred_runs_from(std::nullopt), 100000u);
}

}  // namespace
}  // namespace corvane::runners
