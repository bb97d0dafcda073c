// State actions through the in-memory and PostgreSQL backends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "runners/default_services.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::config_from;
using testing::run;

// State operations of one run, in order, against the backend the environment chooses.
void run_state_sequence(std::shared_ptr<const RunServices> services, const std::string& ns) {
  // Each action depends on the one before it, and the expected versions rest on that order: Set
  // creates version 1, Adv names 1 as the expected version and moves to 2, and Missing reads k
  // only after Del has removed it. Seen1 and Seen2 send the same id under the same key, so only
  // the first finds it new.
  std::string config = R"({"name":"st","interfaces":{"i":{"actions":[
    {"name":"Set","hide_metrics":true,"state":{"set":{"key":"k","value":{"n":"a|body::n|"}}}},
    {"name":"Get","depends_on":["Set"],"hide_metrics":true,"state":{"get":{"key":"k"}}},
    {"name":"Adv","depends_on":["Get"],"hide_metrics":true,
     "state":{"advance":{"key":"k","value":{"n":2},"expected_version":1}}},
    {"name":"Seen1","depends_on":["Adv"],"hide_metrics":true,"state":{"seen":{"key":"s","id":"x"}}},
    {"name":"Seen2","depends_on":["Seen1"],"hide_metrics":true,"state":{"seen":{"key":"s","id":"x"}}},
    {"name":"Del","depends_on":["Seen2"],"hide_metrics":true,"state":{"delete":{"key":"k"}}},
    {"name":"Missing","depends_on":["Del"],"hide_metrics":true,
     "state":{"get":{"key":"k","default":"none"}}}]}}})";
  // Each sequence in its own namespace, so backends that outlive the test start empty.
  for (std::size_t at = config.find("\"key\":"); at != std::string::npos;
       at = config.find("\"key\":", at + 1)) {
    // The namespace goes in front of every "key" member as raw text, so ns must not contain quotes
    // or backslashes.
    config.insert(at, "\"namespace\":\"" + ns + "\",");
    // The inserted text is ns.size() + 15 characters long, so adding 16 lands just past the
    // opening quote of the "key" it was put before. With "mem" that is 18 characters inserted and
    // a step of 19. Without the step the search would find the same key again and the loop would
    // not end.
    at += ns.size() + 16;
  }
  templates::InputData input;
  // The marker a|body::n| takes this number with its type, which is why Get expects {"n":1} and
  // not {"n":"1"}.
  input.body = boost::json::object{{"n", 1}};
  auto result = run(config_from(config), "i", services, std::move(input));
  const auto& data = result.data.at("data");
  // Results are compared as serialized text, so the order of members counts as well as their
  // values.
  EXPECT_EQ(json::to_text(data.at("Set").at("data")), R"({"version":1})") << json::to_text(data);
  EXPECT_EQ(json::to_text(data.at("Get").at("data")),
            R"({"value":{"n":1},"version":1,"found":true})");
  EXPECT_EQ(json::to_text(data.at("Adv").at("data")), R"({"version":2,"value":{"n":2}})");
  EXPECT_EQ(json::to_text(data.at("Seen1").at("data")), R"({"was_new":true})");
  EXPECT_EQ(json::to_text(data.at("Seen2").at("data")), R"({"was_new":false})");
  EXPECT_EQ(json::to_text(data.at("Del").at("data")), R"({"deleted":true})");
  // A missing key reports version 0 and the action's own default, which tells it apart from a
  // stored value, whose versions here start at 1.
  EXPECT_EQ(json::to_text(data.at("Missing").at("data")),
            R"({"value":"none","version":0,"found":false})");
}

TEST(StateRun, InMemoryBackend) {
  ::unsetenv("CORVANE__STATE_DATABASE_URL");
  ::unsetenv("CORVANE__CLUSTERED");
  // The environment has to be settled before the services are made and used, since it selects the
  // backend.
  run_state_sequence(default_run_services(RunMode::Server), "mem");
}

TEST(StateRun, PostgresBackendAndTheBlankUrlRule) {
  const char* url = std::getenv("CORVANE_TEST_PG_URL");
  // Without a URL the test is skipped, unless CORVANE_TEST_SERVICES_REQUIRED is set, even to an
  // empty value; then the missing database is a failure.
  if (!url) {
    if (std::getenv("CORVANE_TEST_SERVICES_REQUIRED")) FAIL() << "CORVANE_TEST_PG_URL is not set";
    GTEST_SKIP() << "no PostgreSQL";
  }
  // A blank state URL counts as unset: the clustered rule takes the core database.
  ::setenv("CORVANE__STATE_DATABASE_URL", "   ", 1);
  ::setenv("CORVANE__CLUSTERED", "true", 1);
  ::setenv("CORVANE__DATABASE_URL", url, 1);
  // The sequence deletes k but leaves the seen id behind, so a later run in the same namespace
  // could find was_new false for Seen1. The process id separates test runs, and the "core-" and
  // "state-" prefixes separate the two passes, which use the same database URL.
  const std::string run_id = std::to_string(::getpid());
  run_state_sequence(default_run_services(RunMode::Server), "core-" + run_id);
  ::unsetenv("CORVANE__CLUSTERED");
  ::unsetenv("CORVANE__DATABASE_URL");
  ::setenv("CORVANE__STATE_DATABASE_URL", url, 1);
  run_state_sequence(default_run_services(RunMode::Server), "state-" + run_id);
  ::unsetenv("CORVANE__STATE_DATABASE_URL");
}

TEST(StateRun, ManagedWithoutTheCoreDatabase) {
  ::unsetenv("CORVANE__STATE_DATABASE_URL");
  const std::string config = R"({"name":"st","interfaces":{"i":{"actions":[
    {"name":"Get","hide_metrics":true,"state":{"get":{"key":"k"}}}]}}})";
  auto result = run(config_from(config), "i", default_run_services(RunMode::ManagedServer));
  // The message is searched for in the whole result text, so the check does not depend on where in
  // the result the error is placed.
  EXPECT_NE(json::to_text(result.data)
                .find("managed state backend requires the core database (POSTGRESDB_MAIN), which "
                      "is not initialized"),
            std::string::npos)
      << json::to_text(result.data);
}

}  // namespace
}  // namespace corvane::runners
