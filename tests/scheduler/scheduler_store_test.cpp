// Attaching the scheduler database: without a URL, against the test server, and unreachable.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/block_on.hpp"
#include "core/runtime.hpp"
#include "scheduler/scheduler_store.hpp"
#include "support/pg_service.hpp"

namespace corvane::scheduler {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable, while an empty string sets it to empty; the two are
  // different states for getenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The variable is unset at the end of the scope, whatever it held before.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the string literals used
  // here do.
  const char* name_;
};

// Each test gets a runtime of its own. block_on waits on the test's thread until the coroutine has
// finished, so locals captured by reference in the hooks below stay alive long enough.
std::unique_ptr<core::Runtime> runtime() {
  auto rt = core::Runtime::create({.worker_threads = 2});
  EXPECT_TRUE(rt);
  return std::move(*rt);
}

// An empty URL counts as none: no pool comes back and the hook for the run store is not called.
TEST(SchedulerStore, WithoutUrlTheNodeSchedulesLocally) {
  ScopedEnv url("CORVANE__DATABASE_URL", "");
  auto rt = runtime();
  bool attached = false;
  SchedulerStoreOptions options;
  options.attach_run_store = [&](postgres::PgPool) -> boost::asio::awaitable<std::expected<void, std::string>> {
    attached = true;
    co_return std::expected<void, std::string>{};
  };
  EXPECT_FALSE(core::block_on(*rt, set_up_scheduler_store(options)));
  EXPECT_FALSE(attached);
}

TEST(SchedulerStore, UnreachableDatabaseGivesUpAfterFiveAttempts) {
  // Port 1 on the loopback refuses at once.
  ScopedEnv url("CORVANE__DATABASE_URL", "postgresql://nobody@127.0.0.1:1/none?connect_timeout=2");
  ScopedEnv clustered("CORVANE__CLUSTERED", "enabled");  // not a true value
  auto rt = runtime();
  SchedulerStoreOptions options;
  // Shrinks the unit of the waits between attempts to a millisecond, so that going through all of
  // them takes hardly any time.
  options.retry_unit = std::chrono::milliseconds(1);
  // A single attempt returns its error text, which set_up_scheduler_store does not: it only comes
  // back without a pool.
  auto attempt = core::block_on(*rt, scheduler_store_attempt(std::getenv("CORVANE__DATABASE_URL"), options));
  ASSERT_FALSE(attempt);
  EXPECT_TRUE(attempt.error().starts_with("connect failed: ")) << attempt.error();
  EXPECT_FALSE(core::block_on(*rt, set_up_scheduler_store(options)));
}

// The same unreachable server as above, but with clustering switched on by "Yes". The process must
// end with code 1 instead of going on without a database.
TEST(SchedulerStore, UnreachableDatabaseEndsAClusteredNode) {
  // This style starts the test program afresh for the child process, as a plain fork is unreliable
  // once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variables are set inside the statement, so they change only the child. Its exit(0) is
  // reached only if the set-up returns, and that fails the test, since code 1 is expected.
  EXPECT_EXIT(
      {
        ::setenv("CORVANE__DATABASE_URL", "postgresql://nobody@127.0.0.1:1/none", 1);
        ::setenv("CORVANE__CLUSTERED", "Yes", 1);
        auto rt = runtime();
        SchedulerStoreOptions options;
        options.retry_unit = std::chrono::milliseconds(1);
        core::block_on(*rt, set_up_scheduler_store(options));
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(SchedulerStore, CreatesTablesPurgesOldTicksAndAttachesTheRunStore) {
  REQUIRE_PG_URL(pg);
  ScopedEnv url("CORVANE__DATABASE_URL", pg.c_str());
  auto rt = runtime();

  // Creates the ticks table before the set-up does, so that there are old rows to purge. Rows of
  // an earlier test run are deleted first to start from a known state.
  auto prepare = [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto build = postgres::pg_pool_from_url(pg);
    auto pool = co_await std::move(build);
    if (!pool) co_return std::unexpected(pool.error());
    // Several statements go in one text, and the leading semicolon ends the table statement.
    auto op = postgres::pg_simple_query(
        *pool, std::string(kTicksTable) +
                   "; DELETE FROM cx_scheduler_ticks WHERE config_name = 'store-test';"
                   "INSERT INTO cx_scheduler_ticks (config_name, interface_name, scheduled_minute, "
                   "claimed_by) VALUES ('store-test', 'old', now() - interval '3 days', 'n'), "
                   "('store-test', 'young', now() - interval '1 day', 'n')");
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(done.error());
    co_return std::expected<void, std::string>{};
  };
  auto prepared = core::block_on(*rt, prepare());
  ASSERT_TRUE(prepared) << prepared.error();

  int attached = 0;
  SchedulerStoreOptions options;
  options.attach_run_store = [&](postgres::PgPool) -> boost::asio::awaitable<std::expected<void, std::string>> {
    ++attached;
    co_return std::expected<void, std::string>{};
  };
  auto pool = core::block_on(*rt, set_up_scheduler_store(options));
  ASSERT_TRUE(pool);
  // One successful set-up must attach the run store exactly once.
  EXPECT_EQ(attached, 1);

  // Looks only at the rows written above, as the table may hold others. The tick of three days ago
  // must be gone and the one of yesterday kept, so the age limit lies between the two.
  auto rows = core::block_on(
      *rt, postgres::pg_query_json(*pool,
                                   "SELECT interface_name FROM cx_scheduler_ticks WHERE "
                                   "config_name = 'store-test' ORDER BY interface_name",
                                   {}));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).at("interface_name"), "young");
  // The number of rows doesn't matter: the query succeeds only if the history table exists.
  auto history = core::block_on(
      *rt, postgres::pg_query_json(*pool, "SELECT count(*) AS n FROM cx_scheduler_run_history", {}));
  EXPECT_TRUE(history) << history.error();

  // A run store that cannot be attached fails the attempt with its step named.
  options.attach_run_store = [](postgres::PgPool) -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("permission denied"));
  };
  // Calls the single attempt directly, both to see the error and to avoid the retries. The text of
  // the hook comes back behind the name of the step that failed.
  auto failed = core::block_on(*rt, scheduler_store_attempt(pg, options));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "deferred runs table: permission denied");
}

}  // namespace
}  // namespace corvane::scheduler
