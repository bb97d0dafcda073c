/*
 * Checks how environment variables and the run mode decide where state is kept, when writes to
 * memory are refused, and that actions and template reads reach the chosen backend. The variables
 * belong to the whole process, so the fixture clears them around each test. No database is
 * contacted: Postgres appears just as the result of a selection, and the managed backend is tried
 * in its uninitialized state.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/types/action.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "state/state_dispatch.hpp"

namespace corvane::state {
namespace {

// Sets the state variables for one test and restores a clean environment afterwards.
class StateEnv : public ::testing::Test {
 protected:
  // The variables that `clear` removes. One that a test sets without listing it here would leak
  // into the tests after it.
  static constexpr const char* kVars[] = {"CORVANE__STATE_DATABASE_URL", "CORVANE__DATABASE_URL",
                                          "CORVANE__REQUIRE_DURABLE_STATE", "CORVANE__CLUSTERED"};
  // Clearing beforehand too keeps variables from the shell that started the tests out of the
  // results.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (auto* v : kVars) ::unsetenv(v);
  }
};

// A state database URL wins in any mode tried here, unless it is blank. Without it the managed
// modes use the managed backend, even with a general URL and clustering set. The other modes use
// the general URL if durable state or clustering is asked for, and memory otherwise. The flag "
// YES " shows that case and outer spaces do not matter.
TEST_F(StateEnv, BackendSelection) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    RunMode mode;
    StateBackend expected;
  } cases[] = {
      {{}, RunMode::Server, StateBackend::Memory},
      {{{"CORVANE__DATABASE_URL", "postgres://h/d"}}, RunMode::Server, StateBackend::Memory},
      {{{"CORVANE__DATABASE_URL", "postgres://h/d"}, {"CORVANE__REQUIRE_DURABLE_STATE", " YES "}},
       RunMode::Server, StateBackend::Postgres},
      {{{"CORVANE__DATABASE_URL", "postgres://h/d"}, {"CORVANE__CLUSTERED", "1"}},
       RunMode::Cli, StateBackend::Postgres},
      {{{"CORVANE__STATE_DATABASE_URL", "  "}}, RunMode::Server, StateBackend::Memory},
      {{{"CORVANE__STATE_DATABASE_URL", "postgres://h/d"}}, RunMode::Server,
       StateBackend::Postgres},
      {{}, RunMode::ManagedServer, StateBackend::Managed},
      {{{"CORVANE__DATABASE_URL", "postgres://h/d"}, {"CORVANE__CLUSTERED", "1"}},
       RunMode::ManagedContainer, StateBackend::Managed},
      {{{"CORVANE__STATE_DATABASE_URL", "postgres://h/d"}}, RunMode::LambdaManaged,
       StateBackend::Postgres},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Cases must not add up: a URL left from the case before would change the next selection.
    clear();
    for (auto [k, v] : c.vars) ::setenv(k, v, 1);
    EXPECT_EQ(select_state_backend(c.mode), c.expected) << "case " << i;
    ++i;
  }
}

TEST_F(StateEnv, WriteGuard) {
  EXPECT_TRUE(check_state_write_backend(1, StateBackend::Memory));
  ::setenv("CORVANE__REQUIRE_DURABLE_STATE", "true", 1);
  // Set, advance and seen store something that memory could lose, so they are refused. Get (0) and
  // delete (3) pass below even under the same setting.
  for (std::size_t op : {1u, 2u, 4u}) {
    auto refused = check_state_write_backend(op, StateBackend::Memory);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().find("ephemeral, single-node only") != std::string::npos);
  }
  EXPECT_TRUE(check_state_write_backend(0, StateBackend::Memory));
  EXPECT_TRUE(check_state_write_backend(3, StateBackend::Memory));
  EXPECT_TRUE(check_state_write_backend(1, StateBackend::Postgres));
  ::setenv("CORVANE__CLUSTERED", "on", 1);
  // Both settings are now on, and the message names clustering.
  auto clustered = check_state_write_backend(1, StateBackend::Memory);
  ASSERT_FALSE(clustered);
  EXPECT_TRUE(clustered.error().find("CORVANE__CLUSTERED is set") != std::string::npos);
}

TEST_F(StateEnv, RoutesToTheChosenBackend) {
  auto runtime = std::move(*core::Runtime::create({.worker_threads = 1}));
  StateRouting routing{RunMode::Server};
  config::StateSet s;
  s.key = "cursor";
  s.value = "v1";
  // The action's own namespace takes the place of the default "cfg".
  s.namespace_ = "ns";
  auto set = core::block_on(*runtime, execute_state_action(config::StateAction(std::in_place_index<1>, s),
                                                           "cfg", "", routing));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(::corvane::json::to_text(*set), R"({"version":1})");
  // The part before the dot is the namespace, so this finds the entry just written. The bare
  // "cursor" below is looked up in "cfg", where nothing was stored.
  auto text = core::block_on(*runtime, read_state_for_template("ns.cursor", "cfg", "", routing));
  EXPECT_EQ(text.value(), "v1");
  auto missing = core::block_on(*runtime, read_state_for_template("cursor", "cfg", "", routing));
  EXPECT_EQ(missing.error(), "state key not found: cursor");

  // The same action that memory accepted fails in managed mode: with no core database the call
  // reports an error and does not fall back to memory.
  auto managed = core::block_on(
      *runtime, execute_state_action(config::StateAction(std::in_place_index<1>, s), "cfg", "",
                                     StateRouting{RunMode::ManagedServer}));
  // Until the managed start-up fills the control-plane slot.
  EXPECT_EQ(managed.error(),
            "managed state backend requires the core database (POSTGRESDB_MAIN), which is not "
            "initialized");
}

}  // namespace
}  // namespace corvane::state
