#include "plan/road.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_filter.hpp"
#include "core/logger.hpp"
#include "fixtures.hpp"
#include "plan/exec_plan.hpp"

namespace corvane::plan {
namespace {

using testing::interface_of;

config::IntegrationConfig compiled(const char* yaml) {
  auto config = config::read_integration_config_yaml(yaml);
  if (!config) {
    ADD_FAILURE() << config.error();
    return {};
  }
  compile_exec_plan(config->interfaces);
  return std::move(*config);
}

constexpr const char* kRoads = R"(
name: roads
interfaces:
  empty: {actions: []}
  literal:
    actions: [{name: Out, json_output: {a: 1}}]
  echo:
    actions: [{name: Echo, input: a|body|}, {name: Call, depends_on: [Echo], http: {url: "https://example.com"}}, {name: Again, depends_on: [Call], input: a|body|}]
  query:
    actions: [{name: Q, database: main, query: "SELECT 1"}]
  responds:
    response: {logs: []}
    actions: [{name: Out, json_output: {a: 1}}]
  responds_empty: {response: {logs: []}, actions: []}
  documented_params:
    params: {id: {error_message: "bad id"}}
    actions: []
  defaulted_params:
    params: {id: {default_value: "1"}}
    actions: []
  opted_out:
    disable_fastpath: true
    actions: [{name: Q, database: main, query: "SELECT 1"}]
  guarded:
    network: {}
    actions: [{name: Out, json_output: {a: 1}}]
  guarded_empty: {network: {}, actions: []}
  valued_params:
    params: {id: {value: "a|query::id|"}}
    actions: []
  validated_params:
    params: {id: {validate: {is_not_empty: true}}}
    actions: []
  two_queries:
    actions: [{name: P, database: main, query: "SELECT 1"}, {name: Q, run_when_succeeded: [P], database: main, query: "SELECT 2"}]
  streaming_empty: {stream: {from: Out}, actions: []}
)";

const RoadSettings kOff{.fastpath = false, .one_query = false, .borrow = false};
const RoadSettings kDefault{.fastpath = false, .one_query = true, .borrow = false};
const RoadSettings kFast{.fastpath = true, .one_query = true, .borrow = false};
const RoadSettings kBorrow{.fastpath = false, .one_query = true, .borrow = true};

const RoadAsk kHandler{.body_text = false, .known_answer = true, .resumed = false};
const RoadAsk kHandlerJson{.body_text = true, .known_answer = true, .resumed = false};
const RoadAsk kRunner{.body_text = false, .known_answer = false, .resumed = false};
const RoadAsk kRunnerText{.body_text = true, .known_answer = false, .resumed = false};
const RoadAsk kResumed{.body_text = false, .known_answer = false, .resumed = true};
const RoadAsk kResumedText{.body_text = true, .known_answer = false, .resumed = true};

struct Case {
  const char* interface;
  RoadSettings settings;
  RoadAsk ask;
  Road road;
  const char* reason;
};

TEST(RoadChoice, EachInterfaceSettingsAndRequestGetOneRoad) {
  const auto config = compiled(kRoads);
  const std::vector<Case> cases = {
      // Known answers: the handler's alone, after the borrowed evaluation.
      {"empty", kDefault, kHandler, Road::KnownAnswer, "interface has no actions"},
      {"empty", kBorrow, kHandlerJson, Road::KnownAnswer, "interface has no actions"},
      {"empty", kFast, kRunner, Road::General, "interface has no actions"},
      {"literal", kOff, kHandler, Road::KnownAnswer, "the plan knows the answer"},
      {"literal", kBorrow, kHandlerJson, Road::Borrowed,
       "CX_FASTPATH_BORROW is on and the body is at hand as text"},
      {"literal", kBorrow, kHandler, Road::KnownAnswer, "the plan knows the answer"},
      {"literal", kFast, kRunner, Road::FastPath, "CX_FASTPATH is on"},
      {"literal", kDefault, kRunner, Road::General, "CX_FASTPATH is not on"},
      // A plan that needs the request and more than one wave is no known answer.
      {"echo", kDefault, kHandler, Road::General, "CX_FASTPATH is not on"},
      {"echo", kFast, kHandler, Road::FastPath, "CX_FASTPATH is on"},
      // The one-query road follows its own rule of CX_FASTPATH.
      {"query", kDefault, kRunner, Road::FastPath, "the one action is a plain database query"},
      {"query", kOff, kRunner, Road::General, "CX_FASTPATH turns the one-query road off"},
      {"query", kDefault, kResumed, Road::General,
       "a resumed run continues from its saved records"},
      // The borrowed evaluation takes a resumed run that has its body text, as before.
      {"query", kBorrow, kResumedText, Road::Borrowed,
       "CX_FASTPATH_BORROW is on and the body is at hand as text"},
      {"query", kBorrow, kRunner, Road::FastPath, "the one action is a plain database query"},
      // What the interface declares keeps it off every road but the general runner.
      {"responds", kFast, kHandler, Road::General, "interface has a response block"},
      {"responds", kBorrow, kRunnerText, Road::General, "interface has a response block"},
      {"responds_empty", kDefault, kHandler, Road::General, "interface has a response block"},
      {"opted_out", kFast, kRunner, Road::General,
       "interface opts out of the fast path (disable_fastpath)"},
      // Parameters that ask nothing of a run leave the known answer to an interface without
      // actions; the compiled roads take no parameters at all.
      {"documented_params", kDefault, kHandler, Road::KnownAnswer, "interface has no actions"},
      {"documented_params", kFast, kRunner, Road::General, "interface has params"},
      {"defaulted_params", kDefault, kHandler, Road::General, "interface has params"},
  };
  for (const auto& c : cases) {
    const auto& interface = interface_of(config, c.interface);
    const RoadChoice choice = choose_road(config, interface, c.settings, c.ask);
    EXPECT_EQ(choice.road, c.road) << c.interface << ": " << choice.reason;
    EXPECT_EQ(choice.reason, c.reason) << c.interface;
  }
}

// What the configuration carries out around every run keeps its interfaces off the known
// answer; an interface the compiler never saw gets the same road from its declaration.
TEST(RoadChoice, ConfigurationSettingsAndUncompiledInterfacesDecideAlike) {
  auto config = compiled(kRoads);
  ASSERT_TRUE(interface_of(config, "literal").roads.settled);
  for (auto with : {+[](config::IntegrationConfig& c) { c.metrics_enabled = true; },
                    +[](config::IntegrationConfig& c) { c.expose_metrics = true; }}) {
    auto changed = config;
    with(changed);
    for (const char* name : {"empty", "literal"}) {
      EXPECT_EQ(choose_road(changed, interface_of(changed, name), kOff, kHandler).road,
                Road::General)
          << name;
    }
  }
  auto uncompiled = config::read_integration_config_yaml(kRoads);
  ASSERT_TRUE(uncompiled) << uncompiled.error();
  EXPECT_FALSE(interface_of(*uncompiled, "empty").roads.settled);
  const std::vector<std::pair<const char*, Road>> fresh = {
      {"empty", Road::KnownAnswer},
      {"documented_params", Road::KnownAnswer},
      {"defaulted_params", Road::General},
      // Without its plan the interface has no road but the general runner.
      {"literal", Road::General},
  };
  for (const auto& [name, road] : fresh) {
    EXPECT_EQ(choose_road(*uncompiled, interface_of(*uncompiled, name), kFast, kHandler).road, road)
        << name;
  }
}

config::IntegrationConfig with_setting(const char* setting) {
  return compiled((std::string(kRoads).insert(std::string(kRoads).find("interfaces:"), setting))
                      .c_str());
}

// Each condition of the known answer, alone, keeps a run it would answer off it: the run then
// takes the road after it (here the general runner, CX_FASTPATH being off). One row per rule, so
// that a rule taken out of the road fails its row.
TEST(RoadChoice, EachConditionOfTheKnownAnswerAloneClosesIt) {
  const auto config = compiled(kRoads);
  struct Row {
    const char* rule;
    config::IntegrationConfig config;
    const char* interface;
    RoadSettings settings;
    RoadAsk ask;
  };
  auto managed = kDefault;
  managed.managed = true;
  auto run_tests = kDefault;
  run_tests.run_tests = true;
  auto traced = kHandler;
  traced.traced = true;
  auto logged = kHandler;
  logged.logged = true;
  const std::vector<Row> rows = {
      {"the configuration's network policy", with_setting("network: {}\n"), "literal", kDefault,
       kHandler},
      {"the configuration's error handler", with_setting("on_error: {interface: empty}\n"),
       "literal", kDefault, kHandler},
      {"the interface's own network policy", config, "guarded", kDefault, kHandler},
      {"the interface's own network policy, without actions", config, "guarded_empty", kDefault,
       kHandler},
      {"a forwarded stream, without actions", config, "streaming_empty", kDefault, kHandler},
      {"a managed run mode", config, "literal", managed, kHandler},
      {"--run-tests", config, "literal", run_tests, kHandler},
      {"a tracer", config, "literal", kDefault, traced},
      {"the run's own log events", config, "literal", kDefault, logged},
      {"a caller that gives no known answers", config, "literal", kDefault, kRunner},
      {"a parameter's value", config, "valued_params", kDefault, kHandler},
      {"a parameter's test", config, "validated_params", kDefault, kHandler},
  };
  // Without any of them the same runs are known answers.
  for (const char* name : {"literal", "empty"}) {
    EXPECT_EQ(choose_road(config, interface_of(config, name), kDefault, kHandler).road,
              Road::KnownAnswer)
        << name;
  }
  for (const auto& row : rows) {
    const auto& interface = interface_of(row.config, row.interface);
    const RoadChoice choice = choose_road(row.config, interface, row.settings, row.ask);
    EXPECT_EQ(choice.road, Road::General) << row.rule << ": " << choice.reason;
    EXPECT_FALSE(choice.reason.empty()) << row.rule;
    EXPECT_TRUE(choice.known_reason.empty()) << row.rule;
  }
  // The interface's own facts are read the same from its declaration when the compiler never
  // settled them.
  auto uncompiled = config::read_integration_config_yaml(kRoads);
  ASSERT_TRUE(uncompiled) << uncompiled.error();
  for (const char* name : {"guarded_empty", "streaming_empty"}) {
    EXPECT_EQ(choose_road(*uncompiled, interface_of(*uncompiled, name), kDefault, kHandler).road,
              Road::General)
        << name;
  }
}

// A choice names the roads after the one taken: a road that declines the run at run time hands
// it on without the road being asked again, the known answer after the borrowed evaluation and
// the compiled road after both; a declined road stays closed.
TEST(RoadChoice, ADeclinedRoadHandsTheRunToTheNextOpenOne) {
  const auto config = compiled(kRoads);
  auto borrow_managed = kBorrow;
  borrow_managed.managed = true;
  const RoadSettings kBorrowFast{.fastpath = true, .one_query = true, .borrow = true};
  struct Row {
    const char* interface;
    RoadSettings settings;
    RoadAsk ask;
    std::vector<Road> roads;  // taken in turn, each declining, down to the general runner
  };
  const std::vector<Row> rows = {
      {"literal", kBorrow, kHandlerJson, {Road::Borrowed, Road::KnownAnswer, Road::General}},
      {"literal", kBorrowFast, kHandlerJson,
       {Road::Borrowed, Road::KnownAnswer, Road::FastPath, Road::General}},
      {"literal", borrow_managed, kHandlerJson, {Road::Borrowed, Road::General}},
      {"query", kBorrow, kRunnerText, {Road::Borrowed, Road::FastPath, Road::General}},
      {"literal", kDefault, kHandler, {Road::KnownAnswer, Road::General}},
      {"echo", kFast, kHandler, {Road::FastPath, Road::General}},
      {"echo", kDefault, kHandler, {Road::General, Road::General}},
      // Without CX_FASTPATH_BORROW a body at hand is no borrowed road.
      {"literal", kDefault, kHandlerJson, {Road::KnownAnswer, Road::General}},
      // The one-query road takes an interface of one action alone.
      {"query", kDefault, kRunner, {Road::FastPath, Road::General}},
      {"two_queries", kDefault, kRunner, {Road::General}},
  };
  for (const auto& row : rows) {
    RoadChoice choice = choose_road(config, interface_of(config, row.interface), row.settings, row.ask);
    for (std::size_t i = 0; i < row.roads.size(); ++i) {
      EXPECT_EQ(choice.road, row.roads[i]) << row.interface << " step " << i << ": " << choice.reason;
      EXPECT_FALSE(choice.reason.empty()) << row.interface << " step " << i;
      choice = choice.declined();
    }
  }
  // The reasons follow the road: the declined borrowed evaluation's known answer says why.
  const auto literal = choose_road(config, interface_of(config, "literal"), kBorrow, kHandlerJson);
  EXPECT_EQ(literal.declined().reason, "the plan knows the answer");
  EXPECT_EQ(literal.declined().declined().reason, "CX_FASTPATH is not on");
}

// The run's own log events close the known answer each alone: the interface run's debug events
// and the action runner's trace events (its debug events are no reason). Each in a process of
// its own, the logger being the process's for good.
TEST(RoadChoiceDeathTest, EachOfTheRunsOwnLogEventsIsWatching) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, bool>> filters = {
      {"corvane_actions::run_interface=debug", true},
      {"corvane_actions::run_actions=trace", true},
      {"corvane_actions::run_actions=debug", false},
      {"corvane_http_server=trace", false},
  };
  for (const auto& [text, logged] : filters) {
    const auto check = [&] {
      auto filter = log::Filter::parse(text);
      const bool installed =
          filter && log::install_global_logger(
                        std::make_unique<log::Logger>(*filter, [](std::string_view) {}));
      std::_Exit(installed && watch_now(kHandler).logged == logged ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "") << text;
  }
}

// What watches runs is read as it stands: without a logger or a tracer, nothing.
TEST(RoadChoice, NothingWatchesRunsWithoutALoggerOrATracer) {
  const RoadAsk watched = watch_now(kHandler);
  EXPECT_FALSE(watched.traced);
  EXPECT_FALSE(watched.logged);
  EXPECT_TRUE(watched.known_answer);
}

}  // namespace
}  // namespace corvane::plan
