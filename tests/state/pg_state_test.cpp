/*
 * Runs the state operations against a real PostgreSQL server, at the URL the tests obtain first.
 * Each test opens a pool through init_state_table, then sends actions through `op` or calls the
 * table functions directly, blocking on a runtime shared by the whole suite. Some rows are
 * inserted with plain SQL to reach states the operations would not produce, such as text that is
 * not JSON. Two tests put many writers on one key, first from separate threads and then as
 * coroutines on the runtime. Expected answers are exact JSON text, versions included.
 */
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "config/types/action.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/io_lanes.hpp"
#include "core/runtime.hpp"
#include "support/pg_service.hpp"
#include "state/pg_state.hpp"

namespace corvane::state {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Holds one runtime for the suite and one organization for each test object. All keys sit in the
// namespace "cfg", so the organization is what keeps the tests' rows apart.
class PgState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = std::move(*core::Runtime::create({.worker_threads = 4}));
  }
  // Ends the runtime here and not at static destruction. No operation may still be pending on it
  // by then.
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the task is done, so it must be called from the test's own
    // threads, not from inside a task on the runtime.
    return core::block_on(*runtime_, std::move(task));
  }

  // Turns success and failure into one string, so a test compares either with a single EXPECT_EQ.
  // `action` is taken by value and lives until run returns, which covers the whole time the
  // coroutine refers to it.
  std::string op(const postgres::PgPool& pool, config::StateAction action) {
    auto r = run(pg_state_op("cfg", org_, pool, action));
    return r ? ::corvane::json::to_text(*r) : "error: " + r.error();
  }

  // Set and advance carry the same StateSet type, as get and delete share StateGet. The
  // alternative therefore has to be picked by index: 0 get, 1 set, 2 advance, 3 delete, 4 seen.
  static config::StateAction set(std::string key, bj::value v, std::optional<std::int64_t> e = {},
                                 bool advance = false) {
    config::StateSet s;
    s.key = std::move(key);
    s.value = std::move(v);
    s.expected_version = e;
    if (advance) return config::StateAction(std::in_place_index<2>, std::move(s));
    return config::StateAction(std::in_place_index<1>, std::move(s));
  }
  static config::StateAction get(std::string key, bool del = false) {
    config::StateGet g;
    g.key = std::move(key);
    if (del) return config::StateAction(std::in_place_index<3>, std::move(g));
    return config::StateAction(std::in_place_index<0>, std::move(g));
  }
  static config::StateAction seen(std::string key, std::string id) {
    config::StateSeen s;
    s.key = std::move(key);
    s.id = std::move(id);
    return config::StateAction(std::in_place_index<4>, std::move(s));
  }

  // Each test works in its own organization so reruns on one server start clean.
  std::string org_ = "test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                     "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  static inline std::unique_ptr<core::Runtime> runtime_;
};

TEST_F(PgState, OperationsOnTheTable) {
  REQUIRE_PG_URL(url);
  auto pool = run(init_state_table(url));
  ASSERT_TRUE(pool) << pool.error();
  // Reading a missing key is an answer, not an error. Its version 0 is also what a set may expect
  // in order to create the key, as "new" does below.
  EXPECT_EQ(op(*pool, get("k")), R"({"value":null,"version":0,"found":false})");
  EXPECT_EQ(op(*pool, set("k", "abc")), R"({"version":1})");
  EXPECT_EQ(op(*pool, set("k", "abc")), R"({"version":2})");
  EXPECT_EQ(op(*pool, get("k")), R"({"value":"abc","version":2,"found":true})");
  EXPECT_EQ(op(*pool, set("k", 1, 5)), "error: state cas conflict: expected version 5 did not match");
  EXPECT_EQ(op(*pool, set("new", 1, 0)), R"({"version":1})");
  // The same request again now meets version 1, so create-if-absent succeeds once.
  EXPECT_EQ(op(*pool, set("new", 1, 0)), "error: state cas conflict: expected version 0 did not match");
  EXPECT_EQ(op(*pool, set("adv", 10, {}, true)), R"({"version":1,"value":10})");
  EXPECT_EQ(op(*pool, set("adv", 9, {}, true)), R"({"version":2,"value":10})");
  EXPECT_EQ(op(*pool, seen("s", "a")), R"({"was_new":true})");
  EXPECT_EQ(op(*pool, seen("s", "a")), R"({"was_new":false})");
  // The repeated "a" wrote nothing, so the version is still 1. The in-memory store differs here:
  // its version rises with each seen.
  EXPECT_EQ(op(*pool, get("s")), R"({"value":["a"],"version":1,"found":true})");
  EXPECT_EQ(op(*pool, get("k", true)), R"({"deleted":true})");
  EXPECT_EQ(op(*pool, get("k", true)), R"({"deleted":false})");

  auto flags = run(state_seen_many(*pool, {org_, "cfg", "many"}, std::nullopt, {"a", "b", "a"}));
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_EQ(*flags, (std::vector<bool>{true, true, false}));
  auto text = run(pg_state_read_text(*pool, {org_, "cfg", "many"}));
  EXPECT_EQ(text.value(), R"(["a","b"])");
  auto missing = run(pg_state_read_text(*pool, {org_, "cfg", "nope"}));
  // The name in the message is built from namespace and key, where memory_state_read_text is
  // handed the name to report.
  EXPECT_EQ(missing.error(), "state key not found: cfg.nope");

  // A value column that is not JSON reads back as a string.
  auto raw = run(postgres::pg_execute(
      *pool,
      "INSERT INTO cx_state (org_uuid,namespace,key,value,updated_at) VALUES ($1,'cfg','raw','abc',0)",
      {bj::value(org_)}));
  ASSERT_TRUE(raw) << raw.error();
  // The INSERT names no version, yet the row reads back as version 1, the same number a first
  // write gives.
  EXPECT_EQ(op(*pool, get("raw")), R"({"value":"abc","version":1,"found":true})");
}

TEST_F(PgState, ConcurrentSeenKeepsEveryId) {
  REQUIRE_PG_URL(url);
  auto pool = run(init_state_table(url));
  ASSERT_TRUE(pool) << pool.error();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) {
    // Each call blocks a thread of its own, so up to four operations are open at once. `i` is
    // copied because the loop moves on meanwhile.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return op(*pool, seen("together", "id" + std::to_string(i)));
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), R"({"was_new":true})");
  auto stored = run(pg_state_get(*pool, {org_, "cfg", "together"}));
  // Two checks: the query succeeded, and it found a row.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->value.as_array().size(), 4u);
}

// Writers of one key at the same moment, as a burst of deliveries brings them: each `seen` runs
// as its own task on the runtime, all started before any is awaited.
TEST_F(PgState, ABurstOfSeenWritersOnOneKeyIsRecordedWhole) {
  REQUIRE_PG_URL(url);
  auto pool = run(init_state_table(url));
  ASSERT_TRUE(pool) << pool.error();
  auto burst = [&](std::string key, auto id_of, int writers) {
    // The operation coroutine holds its action by reference: the actions outlive the calls.
    std::vector<config::StateAction> actions;
    // The vector is filled before the first task starts. Adding to it later could move the actions
    // while running coroutines still refer to them.
    for (int i = 0; i < writers; ++i) actions.push_back(seen(key, id_of(i)));
    std::vector<std::future<std::expected<bj::object, std::string>>> calls;
    for (const auto& action : actions) {
      // co_spawn returns without waiting, so all writers are under way before the first get below.
      // The loop variable is a reference for the same lifetime reason: a copy would end with its
      // iteration.
      calls.push_back(asio::co_spawn(core::next_lane(runtime_->io_context()),
                                     pg_state_op("cfg", org_, *pool, action), asio::use_future));
    }
    std::vector<std::string> answers;
    for (auto& c : calls) {
      // Every future is waited for before the lambda returns, and with that before `actions` is
      // destroyed.
      auto answer = c.get();
      answers.push_back(answer ? ::corvane::json::to_text(*answer) : "error: " + answer.error());
    }
    return answers;
  };

  const auto distinct = burst("burst", [](int i) { return "delivery-" + std::to_string(i); }, 200);
  for (const auto& a : distinct) EXPECT_EQ(a, R"({"was_new":true})");
  auto stored = run(pg_state_get(*pool, {org_, "cfg", "burst"}));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->value.as_array().size(), 200u);
  // One version for each new id: 200 writers, 200 ids, version 200. A lost update would leave
  // fewer ids than "was_new" answers.
  EXPECT_EQ((*stored)->version, 200);

  const auto same = burst("same", [](int) { return std::string("one"); }, 50);
  EXPECT_EQ(std::count(same.begin(), same.end(), R"({"was_new":true})"), 1);
  EXPECT_EQ(std::count(same.begin(), same.end(), R"({"was_new":false})"), 49);
  // Of the 50 writers one stored the id. The other 49 left the row untouched, hence version 1.
  EXPECT_EQ(op(*pool, get("same")), R"({"value":["one"],"version":1,"found":true})");
}

// What a set becomes: the newest 5000 ids, a fresh one past its expiry or over a value that is no
// set, and nothing written when it would pass the size limit.
TEST_F(PgState, SeenKeepsTheRulesOfTheSet) {
  REQUIRE_PG_URL(url);
  auto pool = run(init_state_table(url));
  ASSERT_TRUE(pool) << pool.error();
  // Writes a row at version 7, so that a later version tells whether the row was continued or
  // begun anew. The expiry is placed in the SQL text itself, which allows a number as well as
  // NULL.
  auto raw = [&](std::string key, std::string value, std::string expires_at) {
    auto written = run(postgres::pg_execute(
        *pool,
        "INSERT INTO cx_state (org_uuid,namespace,key,value,version,expires_at,updated_at) "
        "VALUES ($1,'cfg',$2,$3,7," + expires_at + ",0)",
        {bj::value(org_), bj::value(key), bj::value(value)}));
    ASSERT_TRUE(written) << written.error();
  };
  // An expiry of 1 lies right after the epoch and is long past.
  raw("expired", R"(["old"])", "1");
  raw("text", "abc", "NULL");
  EXPECT_EQ(op(*pool, set("object", bj::object{{"a", 1}})), R"({"version":1})");
  struct Case {
    std::string key;
    std::string id;
    std::string after;
  };
  // The expired row starts over: "old" is new again and the version is 1, not 8. A live row with
  // an unfit value loses the value but keeps counting, from 7 to 8 for the text and from 1 to 2
  // for the object.
  const Case cases[] = {
      {"expired", "old", R"({"value":["old"],"version":1,"found":true})"},
      {"text", "x", R"({"value":["x"],"version":8,"found":true})"},
      {"object", "x", R"({"value":["x"],"version":2,"found":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(op(*pool, seen(c.key, c.id)), R"({"was_new":true})") << c.key;
    EXPECT_EQ(op(*pool, get(c.key)), c.after) << c.key;
  }

  bj::array full;
  for (int i = 0; i < 5000; ++i) full.emplace_back("id" + std::to_string(i));
  EXPECT_EQ(op(*pool, set("full", full)), R"({"version":1})");
  // Seeing "id0" again does not renew its place: it is still the oldest, and "last" pushes it out,
  // leaving "id1" in front.
  EXPECT_EQ(op(*pool, seen("full", "id0")), R"({"was_new":false})");
  EXPECT_EQ(op(*pool, seen("full", "last")), R"({"was_new":true})");
  auto kept = run(pg_state_get(*pool, {org_, "cfg", "full"}));
  ASSERT_TRUE(kept && *kept);
  const auto& ids = (*kept)->value.as_array();
  ASSERT_EQ(ids.size(), 5000u);
  EXPECT_EQ(ids.front(), "id1");
  EXPECT_EQ(ids.back(), "last");
  // The stored text stays the compact JSON every reader of the table parses.
  auto text = run(pg_state_read_text(*pool, {org_, "cfg", "full"}));
  EXPECT_TRUE(text && text->starts_with(R"(["id1","id2",)") && text->ends_with(R"(,"last"])"));

  const std::string long_id(200'000, 'x');
  // Stored as JSON this takes 200004 bytes with brackets and quotes. The second id would add
  // 70000, two quotes and a comma, giving the 270007 of the message.
  EXPECT_EQ(op(*pool, seen("large", long_id)), R"({"was_new":true})");
  EXPECT_EQ(op(*pool, seen("large", std::string(70'000, 'y'))),
            "error: state value too large: 270007 bytes (max 262144)");
  // Still version 1: the refused id did not touch the row.
  EXPECT_EQ(run(pg_state_get(*pool, {org_, "cfg", "large"})).value()->version, 1);
  // A key that holds nothing is refused before its row is made.
  auto refused = run(state_seen_many(*pool, {org_, "cfg", "absent"}, std::nullopt,
                                     {std::string(300'000, 'z')}));
  EXPECT_EQ(refused.error(), "state value too large: 300004 bytes (max 262144)");
  EXPECT_EQ(op(*pool, get("absent")), R"({"value":null,"version":0,"found":false})");
}

}  // namespace
}  // namespace corvane::state
