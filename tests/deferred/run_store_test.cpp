// The durable run store against the real PostgreSQL: the empty slot, the table and its older
// layout, parks under the per-organisation ceiling (also when they race), hashed tokens, claims,
// unreadable payloads, callbacks, and a parked run resumed with its callback body.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "deferred/resume.hpp"
#include "deferred/run_store.hpp"
#include "pg_database.hpp"
#include "support.hpp"
#include "support/pg_service.hpp"

namespace corvane::deferred {
namespace {

using testing::LogLines;

// Drives one coroutine to its end on the shared test runtime and hands back its result. Calls made
// through it run strictly one after another, so a test that needs overlap has to use `co_spawn`
// itself.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  return core::block_on(testing::runtime(), std::move(task));
}

// Builds a minimal run for one organisation. Without a `uuid` each call gets a fresh random one,
// so repeated calls give distinct rows that all count toward that organisation's ceiling. Pass a
// `uuid` when the test has to find the row again by name.
DeferredRun sample(std::string org, std::string uuid = {}) {
  DeferredRun r;
  r.run_uuid = uuid.empty() ? to_string(new_uuid_v4()) : std::move(uuid);
  r.org_uuid = std::move(org);
  r.environment = "production";
  r.config_name = "cfg";
  r.interface_name = "main";
  r.input = boost::json::object();
  return r;
}

// Runs before any store is installed in this process (each ctest case is a process of its own).
TEST(RunStoreSlot, EmptyEveryOperationFailsAtOnce) {
  // The slot belongs to the whole process, so once a fixture test has filled it the empty case can
  // no longer be observed here.
  if (run_store_installed()) GTEST_SKIP() << "a store was installed earlier in this process";
  const std::string none(kNoRunStore);
  EXPECT_EQ(run(ensure_deferred_runs_table()).error(), none);
  EXPECT_EQ(run(park_deferred_run(sample("o"), 1, std::nullopt, 10)).error(), none);
  EXPECT_EQ(run(claim_due_deferred_runs(25, 300)).error(), none);
  EXPECT_EQ(run(resume_deferred_run_by_token("o", "t", {})).error(), none);
  EXPECT_EQ(run(delete_deferred_run("r")).error(), none);
  // Even with nothing installed the getter gives an object that can be dereferenced; `available()`
  // is what tells the two states apart.
  EXPECT_FALSE(installed_run_store()->available());
  // The endpoint turns the same condition into a 503, which a caller can tell from the 404 given
  // for a token nobody waits on.
  auto answer = run(answer_resume_callback("o", "t", "{}"));
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body,
            R"({"error":"this engine has no durable run store, so no run can be waiting"})");
}

// All tests of this fixture in one process share a single private database and pool. They are kept
// apart by emptying the table and the captured log before each one, so no test may count on rows
// left by another.
class RunStore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PG_URL(url);
    // Only the first fixture test in the process creates a database and attaches the store; the
    // later ones find it installed and reuse `pool_`. Attaching also creates the table: the
    // database is brand new, and the TRUNCATE below would fail without it.
    if (!run_store_installed()) {
      auto database = testing::private_database_url(testing::runtime(), url, "deferred");
      ASSERT_FALSE(database.empty());
      auto pool = run(postgres::pg_pool_from_url(database));
      ASSERT_TRUE(pool) << pool.error();
      auto attached = run(attach_run_store(*pool));
      ASSERT_TRUE(attached) << attached.error();
      // Moved only after the store has been attached through the same pool, so `pool_` is filled
      // only once the whole setup has worked.
      pool_ = std::move(*pool);
    }
    // If the store was installed by something other than this fixture, `pool_` is still empty. The
    // fatal failure stops here, before the dereference below, and GoogleTest then skips the test
    // body.
    ASSERT_TRUE(pool_);
    auto cleared = run(postgres::pg_simple_query(*pool_, "TRUNCATE cx_deferred_runs"));
    ASSERT_TRUE(cleared) << cleared.error();
    // Some tests assert exact numbers of log lines, so lines from an earlier test must not remain.
    LogLines::get().clear();
  }

  // A failed query is reported as a test failure and yields an empty array, so a caller's `at(0)`
  // throws instead of reading a row that is not there.
  boost::json::array rows(const std::string& sql) {
    auto out = run(postgres::pg_query_json(*pool_, sql, {}));
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(*out) : boost::json::array();
  }
  // `where` is pasted into the statement as it stands, so quoting values is up to the caller. An
  // aggregate without GROUP BY returns exactly one row, even for an empty table, which is why
  // `at(0)` is enough.
  std::size_t count(std::string_view where = "true") {
    auto out = rows("SELECT count(*) AS n FROM cx_deferred_runs WHERE " + std::string(where));
    return static_cast<std::size_t>(out.at(0).at("n").to_number<std::int64_t>());
  }

  // Static because GoogleTest builds a new fixture object for each test, while the database and
  // its pool have to last for the process.
  static inline std::optional<postgres::PgPool> pool_;
};

TEST_F(RunStore, EnsureCompletesAnOlderLayoutAndRunsTwice) {
  // The older layout lacks `callback_token` and `callback_body`. Dropping the table removes its
  // indexes too, so the ensure step has to bring back both the columns and the indexes.
  auto old = run(postgres::pg_simple_query(
      *pool_,
      "DROP TABLE cx_deferred_runs; CREATE TABLE cx_deferred_runs (run_uuid TEXT PRIMARY KEY, "
      "org_uuid TEXT NOT NULL, environment TEXT NOT NULL, config_name TEXT NOT NULL, "
      "interface_name TEXT NOT NULL, resume_at TIMESTAMPTZ NOT NULL, attempts INT NOT NULL "
      "DEFAULT 0, payload JSONB NOT NULL, created_at TIMESTAMPTZ NOT NULL DEFAULT now())"));
  ASSERT_TRUE(old) << old.error();
  ASSERT_TRUE(run(ensure_deferred_runs_table()));
  // The second call meets a complete table and must succeed without changing it.
  ASSERT_TRUE(run(ensure_deferred_runs_table()));
  // Ordering by position shows how the table was completed: the two callback columns come after
  // `created_at`, as added columns do, and the older ones keep their places.
  auto columns = rows(
      "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) AS c FROM "
      "information_schema.columns WHERE table_name = 'cx_deferred_runs'");
  EXPECT_EQ(columns.at(0).at("c"),
            "run_uuid,org_uuid,environment,config_name,interface_name,resume_at,attempts,payload,"
            "created_at,callback_token,callback_body");
  auto indexes = rows(
      "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'cx_deferred_runs' ORDER BY "
      "indexname");
  // Sorted by name these are the callback index, the due index and the one PostgreSQL makes for
  // the primary key, which is why positions 0 and 1 are used below.
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_NE(std::string(indexes.at(0).at("indexdef").as_string())
                .find("UNIQUE INDEX cx_deferred_runs_callback ON public.cx_deferred_runs USING "
                      "btree (org_uuid, callback_token) WHERE (callback_token IS NOT NULL)"),
            std::string::npos)
      << indexes.at(0).at("indexdef");
  EXPECT_EQ(indexes.at(1).at("indexname"), "cx_deferred_runs_due");

  // A token index over every organisation gives way to the per-organisation one.
  auto global = run(postgres::pg_simple_query(
      *pool_,
      "DROP INDEX cx_deferred_runs_callback; CREATE UNIQUE INDEX cx_deferred_runs_callback ON "
      "cx_deferred_runs (callback_token) WHERE callback_token IS NOT NULL"));
  ASSERT_TRUE(global) << global.error();
  // The index now has the right name but covers the wrong columns. A check by name alone would
  // leave it in place, and two organisations could then not wait on the same token.
  ASSERT_TRUE(run(ensure_deferred_runs_table()));
  EXPECT_EQ(rows("SELECT indexdef FROM pg_indexes WHERE indexname = 'cx_deferred_runs_callback'")
                .at(0)
                .at("indexdef"),
            indexes.at(0).at("indexdef"));
}

TEST_F(RunStore, TheCeilingHoldsPerOrganisation) {
  const std::string ceiling_message =
      "this organisation already has 2 runs suspended, which is its limit. They resume on their "
      "own as they come due; raise the limit if this is normal for your workload.";
  // Kept in a variable so that the very same `run_uuid` can be parked a second time further down.
  auto first = sample("A");
  ASSERT_TRUE(run(park_deferred_run(first, 60, std::nullopt, 2)));
  ASSERT_TRUE(run(park_deferred_run(sample("A"), 60, std::nullopt, 2)));
  // A already has two rows against a limit of 2, so the third is refused. B starts from zero and
  // is accepted under the same limit.
  EXPECT_EQ(run(park_deferred_run(sample("A"), 60, std::nullopt, 2)).error(), ceiling_message);
  EXPECT_TRUE(run(park_deferred_run(sample("B"), 60, std::nullopt, 2)));
  // The same run twice inserts nothing and says so the same way.
  EXPECT_EQ(run(park_deferred_run(first, 60, std::nullopt, 3)).error(),
            "this organisation already has 3 runs suspended, which is its limit. They resume on "
            "their own as they come due; raise the limit if this is normal for your workload.");
  // With a limit of 0 even an organisation without any rows is refused.
  EXPECT_EQ(run(park_deferred_run(sample("C"), 60, std::nullopt, 0)).error(),
            "this organisation already has 0 runs suspended, which is its limit. They resume on "
            "their own as they come due; raise the limit if this is normal for your workload.");
  // Two rows for A and one for B; none of the three refused parks left anything behind.
  EXPECT_EQ(count(), 3u);
}

TEST_F(RunStore, ConcurrentParksCannotPassTheCeilingTogether) {
  // Every pooled connection open first, so the parks really overlap.
  std::vector<std::future<std::expected<boost::json::array, std::string>>> warm;
  // Ten sleeps of 50 ms overlap, and a connection runs one statement at a time, so the pool has to
  // open more connections instead of reusing one.
  for (int i = 0; i < 10; ++i) {
    warm.push_back(boost::asio::co_spawn(
        testing::runtime().io_context(), postgres::pg_simple_query(*pool_, "SELECT pg_sleep(0.05)"),
        boost::asio::use_future));
  }
  for (auto& w : warm) ASSERT_TRUE(w.get());
  std::vector<std::future<std::expected<void, std::string>>> parks;
  // Spawned straight onto the runtime, since `run` would finish each park before starting the
  // next. Forty parks compete for five places: if counting and inserting were not one guarded
  // step, several could see four rows and all insert.
  for (int i = 0; i < 40; ++i) {
    parks.push_back(boost::asio::co_spawn(testing::runtime().io_context(),
                                          park_deferred_run(sample("race"), 60, std::nullopt, 5),
                                          boost::asio::use_future));
  }
  int parked = 0;
  for (auto& p : parks) {
    auto out = p.get();
    if (out) {
      ++parked;
    } else {
      // The losers must be refused by the ceiling itself; a deadlock or a connection error would
      // also lower the number parked, but for the wrong reason.
      EXPECT_NE(out.error().find("already has 5 runs suspended"), std::string::npos) << out.error();
    }
  }
  EXPECT_EQ(parked, 5);
  // Compares the table with what the callers were told: five successes and five rows.
  EXPECT_EQ(count("org_uuid = 'race'"), 5u);
}

TEST_F(RunStore, TokensAreStoredHashedAndWaitedOnOncePerOrganisation) {
  // The two runs for A have different uuids and the limit of 10 is far off, so only the shared
  // token can cause the refusal that follows.
  ASSERT_TRUE(run(park_deferred_run(sample("A"), 60, "tok-secret", 10)));
  EXPECT_EQ(run(park_deferred_run(sample("A"), 60, "tok-secret", 10)).error(),
            "another run in this organisation is already waiting on that callback token");
  // Another organisation may wait on the same token: it learns nothing of the first.
  EXPECT_TRUE(run(park_deferred_run(sample("B"), 60, "tok-secret", 10)));
  const std::string digest = callback_token_digest("tok-secret");
  EXPECT_EQ(digest.size(), 64u);
  // The digest stands in both the column and the payload. A count of 2 covers the rows of A and B,
  // so the digest of a token is the same in both organisations and uniqueness has to come from the
  // pair.
  EXPECT_EQ(count("callback_token = '" + digest + "' AND payload->>'callback_token' = '" + digest +
                  "'"),
            2u);
  // The plain token must not survive anywhere in the row, including inside the serialized payload.
  EXPECT_EQ(count("payload::text LIKE '%tok-secret%' OR callback_token LIKE '%tok-secret%'"), 0u);
}

TEST_F(RunStore, ClaimsLeaseDueRowsAndCountAttempts) {
  // A delay of 0 makes a run due at once, and the limit of 100 keeps the ceiling out of this test.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(run(park_deferred_run(sample("A"), 0, std::nullopt, 100)));
  ASSERT_TRUE(run(park_deferred_run(sample("A"), 3600, std::nullopt, 100)));  // not due
  // Takes at most 25 due runs and leases each for 300 seconds by moving `resume_at` forward. The
  // 30 due rows therefore come out as 25, then 5, then none, because leased rows are no longer
  // due.
  auto first = run(claim_due_deferred_runs(25, 300));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 25u);
  // Asking for 290 instead of 300 seconds leaves ten seconds for the test itself. The row parked
  // for an hour also lies that far ahead, but its `attempts` is still 0.
  EXPECT_EQ(count("attempts = 1 AND resume_at - now() > interval '290 seconds'"), 25u);
  auto second = run(claim_due_deferred_runs(25, 300));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 5u);
  auto third = run(claim_due_deferred_runs(25, 300));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  // Exactly one attempt on all 30 due rows shows that no claim took a row already leased by
  // another.
  EXPECT_EQ(count("attempts = 1"), 30u);
  const auto& claimed = first->front();
  EXPECT_EQ(claimed.run.org_uuid, "A");
  EXPECT_FALSE(claimed.callback_body);
  ASSERT_TRUE(run(delete_deferred_run(claimed.run.run_uuid)));
  ASSERT_TRUE(run(delete_deferred_run(claimed.run.run_uuid)));  // nothing left: still fine
  // 31 rows were parked and one was deleted; the second delete of the same uuid removed nothing
  // more.
  EXPECT_EQ(count(), 30u);
}

TEST_F(RunStore, AnUnreadablePayloadIsDiscardedAndTheClaimGoesOn) {
  ASSERT_TRUE(run(park_deferred_run(sample("A", "good"), 0, std::nullopt, 100)));
  // Inserted by hand because parking writes complete payloads. This one is valid JSON, so the
  // column accepts it, but it lacks the fields a run needs and fails only when the claim reads it
  // back.
  auto bad = run(postgres::pg_simple_query(
      *pool_,
      "INSERT INTO cx_deferred_runs (run_uuid, org_uuid, environment, config_name, "
      "interface_name, resume_at, payload) VALUES ('bad', 'A', 'e', 'c', 'i', now(), "
      "'{\"run_uuid\":\"bad\"}')"));
  ASSERT_TRUE(bad) << bad.error();
  auto claimed = run(claim_due_deferred_runs(25, 300));
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().run.run_uuid, "good");
  // The row is removed, not just skipped; otherwise it would come due again after each lease and
  // fail the same way.
  EXPECT_EQ(count("run_uuid = 'bad'"), 0u);
  auto events = LogLines::get().matching("discarding an unreadable deferred run");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("run_uuid":"bad")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("missing field `org_uuid`"), std::string::npos) << events[0];
}

TEST_F(RunStore, CallbacksThroughTheEndpoint) {
  const std::string not_waiting = R"({"error":"no run is waiting on that token"})";
  ASSERT_TRUE(run(park_deferred_run(sample("A", "r1"), 3600, "t1", 10)));
  // A token of another organisation gets the same status and body as an unknown one, so the answer
  // does not reveal that the token exists.
  auto elsewhere = run(answer_resume_callback("B", "t1", "{}"));
  EXPECT_EQ(elsewhere.status, 404u);
  EXPECT_EQ(elsewhere.body, not_waiting);
  // The rejected callback must not have touched the row: no body is stored and the run is still an
  // hour away.
  EXPECT_EQ(count("callback_body IS NULL AND resume_at > now()"), 1u);

  // An empty body is stored as an empty object. Accepting a callback also pulls `resume_at` back
  // to now, so the next claim picks the run up without waiting out the hour.
  auto taken = run(answer_resume_callback("A", "t1", ""));
  EXPECT_EQ(taken.status, 202u);
  EXPECT_EQ(taken.body, R"({"resumed":true})");
  EXPECT_EQ(count("callback_body = '{}'::jsonb AND resume_at <= now()"), 1u);
  // A token can be answered once; a later callback finds no waiting run.
  auto again = run(answer_resume_callback("A", "t1", R"({"late":true})"));
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, not_waiting);
  EXPECT_EQ(run(answer_resume_callback("A", "unknown", "{}")).status, 404u);

  // Each pair is the body sent and the JSON stored. Text that does not parse becomes `{}`, while
  // any valid JSON is kept as it is, including arrays, strings and null.
  const std::pair<std::string, std::string> bodies[] = {
      {"plain text", "{}"}, {"[1,2]", "[1,2]"}, {R"("text")", R"("text")"}, {"null", "null"}};
  int n = 0;
  for (const auto& [body, stored] : bodies) {
    // Gives b1 to b4, used as both token and `run_uuid`, so the claimed runs can be matched to
    // their bodies below.
    const std::string token = "b" + std::to_string(++n);
    ASSERT_TRUE(run(park_deferred_run(sample("A", token), 3600, token, 10)));
    EXPECT_EQ(run(answer_resume_callback("A", token, body)).status, 202u) << body;
    EXPECT_EQ(json::to_text(rows("SELECT callback_body AS b FROM cx_deferred_runs WHERE run_uuid "
                                 "= '" + token + "'")
                                .at(0)
                                .at("b")),
              stored)
        << body;
  }
  auto claimed = run(claim_due_deferred_runs(25, 300));
  ASSERT_TRUE(claimed) << claimed.error();
  for (const auto& c : *claimed) {
    if (c.run.run_uuid == "b4") {
      EXPECT_FALSE(c.callback_body);  // a JSON null body is no body
    } else if (c.run.run_uuid == "b2") {
      EXPECT_EQ(json::to_text(*c.callback_body), "[1,2]");
    }
  }
}

TEST_F(RunStore, AParkedRunResumesWithTheCallbackBody) {
  // `first` runs before the wait, `approve` suspends the run on a token taken from the request
  // body, and `after` reads what `approve` produced. This covers results from before, at and after
  // the suspension.
  auto config = testing::config_from(R"({"name":"cfg","interfaces":{"main":{"actions":[
      {"name":"first","json_output":{"n":"a|body::n|"}},
      {"name":"approve","wait_for_callback":{"token":"a|body::token|","timeout":"1h"},
       "depends_on":["first"]},
      {"name":"after","input":"a|approve|","depends_on":["approve"]}]}}})");
  auto services = deferred_run_services(RunMode::Server);
  templates::InputData input;
  input.body = boost::json::parse(R"({"n":1,"token":"tok-approve"})");
  runners::RunRequest request;
  request.organization_uuid = "org-1";
  request.interface_name = "main";
  request.config = config;
  request.input = input;
  auto parked = run(runners::run_interface(std::move(request), services));
  // 202 means the run was parked instead of finished; the answer comes back without waiting for
  // the callback.
  ASSERT_EQ(parked.http_code, 202) << json::to_text(parked.data);
  EXPECT_EQ(count("org_uuid = 'org-1' AND payload->>'callback_action' = 'approve'"), 1u);

  EXPECT_EQ(run(answer_resume_callback("org-1", "tok-approve", R"({"approved":true})")).status,
            202u);
  // The wait has a timeout of an hour, so this claim finds the run only because the callback made
  // it due.
  auto claimed = run(claim_due_deferred_runs(25, 300));
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(claimed->size(), 1u);
  // Copied out first, because the claimed run is moved into the resume on the next line.
  const std::string run_uuid = claimed->front().run.run_uuid;
  auto resumed = run(resume_claimed_run(std::move(claimed->front()), config, services));
  // No `http_code` means the run went through to its end and was not suspended again.
  EXPECT_FALSE(resumed.http_code) << json::to_text(resumed.data);
  const auto& data = resumed.data.at("data");
  // The callback body becomes the result of `approve`, and `after` receives it through its
  // template. The result of `first` is still part of the final answer although it was produced
  // before the run was parked.
  EXPECT_EQ(json::to_text(data.at("approve").at("data")), R"({"approved":true})");
  EXPECT_EQ(json::to_text(data.at("after").at("data")), R"({"approved":true})");
  EXPECT_EQ(json::to_text(data.at("first").at("data")), R"({"n":1})");
  // Deleting a missing row also succeeds, so the count that follows is the real proof that nothing
  // remains.
  ASSERT_TRUE(run(delete_deferred_run(run_uuid)));
  EXPECT_EQ(count(), 0u);
}

}  // namespace
}  // namespace corvane::deferred
