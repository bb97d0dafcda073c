/*
 * Checks how compile_exec_plan turns the interfaces of a configuration into compiled plans, or
 * records why one must stay on the interpreter. The tests read YAML, run the pass over the
 * interface map in place, then look at the plan or the skip reason, the waves, the envelope flag
 * and the values prepared on the actions. The pass has to run before anything else shares an
 * interface. Several expectations compare addresses, because plans have to refer to the
 * interface's own actions instead of copies. Retry waits and marker references are also tested on
 * their own.
 */
#include "plan/exec_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "fixtures.hpp"
#include "plan/compile_action.hpp"

namespace corvane::plan {
namespace {

using testing::interface_of;
using testing::read_fixture;

// The pass writes its plans and reasons into the interfaces of this very config, so it runs before
// the config is returned.
config::IntegrationConfig compiled_fixture(const std::string& file) {
  auto config = read_fixture(file);
  compile_exec_plan(config.interfaces);
  return config;
}

// Marks a table row whose interface must get a plan. The same value replaces an absent skip
// reason, so both kinds of row fit one comparison.
constexpr const char* kEligible = "";

TEST(ExecPlan, FastPathReasonsOfEveryInterface) {
  const auto config = compiled_fixture("eligibility.yaml");
  // The texts are exact, so rewording a reason in the compiler breaks its row. Retry reasons give
  // the total wait: 2 + 4 + ... + 512 = 1022 s for nine doubling waits. The fixed case reads 300s
  // although it is past the limit, because whole seconds are shown; 300003 ms, for example, would
  // read the same.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opt_out", "interface opts out of the fast path (disable_fastpath)"},
      {"with_response", "interface has a response block"},
      {"empty_params", "interface has params"},
      {"streams", "interface forwards a stream (stream:)"},
      {"no_actions", "interface has no actions"},
      {"unnamed", "action: missing name"},
      {"at_least_too_high",
       "action 'C': run_when_succeeded `at_least` (3) is invalid for 2 action(s)"},
      {"at_least_zero", "action 'C': run_when_succeeded `at_least` (0) is invalid for 2 action(s)"},
      {"at_least_elsewhere", kEligible},
      {"db_without_statement",
       "action 'Q': database action has neither a query nor a document_operation"},
      // A run-time marker of a query is bound as a parameter by the database layer.
      {"db_interpolated", kEligible},
      {"publishes", "action 'P': uses unsupported field 'ws_publish'"},
      {"input_missing", "action 'Echo': input is missing"},
      {"input_not_pure", "action 'Echo': input 'id: a|x|' is not a single pure marker"},
      {"input_two_markers", "action 'Echo': input 'a|x| and a|y|' is not a single pure marker"},
      {"input_transform",
       "action 'Echo': input 'a|Fetch::items -> first|' applies a transform, which the compiled "
       "resolver does not evaluate"},
      {"http_description", "action 'Call': uses unsupported field 'description'"},
      {"http_timeout", "action 'Call': uses unsupported field 'timeout'"},
      {"http_state", "action 'Call': uses unsupported field 'state'"},
      {"http_hide_action", "action 'Call': uses unsupported field 'hide_action'"},
      {"state_transform",
       "action 'S': state field 'a|Input::id -> upper|' applies a transform, which the compiled "
       "resolver does not evaluate"},
      {"delay_too_long",
       "action 'Wait': a delay longer than 300s suspends the run, which the compiled path cannot "
       "do"},
      {"delay_301s",
       "action 'Wait': a delay longer than 300s suspends the run, which the compiled path cannot "
       "do"},
      {"delay_6m",
       "action 'Wait': a delay longer than 300s suspends the run, which the compiled path cannot "
       "do"},
      {"delay_fraction", "action 'Wait': delay is not a whole number of milliseconds"},
      {"delay_float_whole", "action 'Wait': delay is not a whole number of milliseconds"},
      {"delay_negative", "action 'Wait': delay is not a whole number of milliseconds"},
      {"delay_marker",
       "action 'Wait': delay 'a|Input::wait|' is not a literal duration, so it may suspend the "
       "run"},
      {"delay_switch", "action 'Wait': delay must be a duration string or milliseconds"},
      {"first_refusal_wins", "action 'Call': uses unsupported field 'timeout'"},
      {"retry_exponential",
       "action 'Call': retry can wait up to 1022s in total, which is past the 300s in-process "
       "window, so the run has to suspend between attempts — something only the interpreter can "
       "do"},
      {"retry_fixed_over",
       "action 'Call': retry can wait up to 300s in total, which is past the 300s in-process "
       "window, so the run has to suspend between attempts — something only the interpreter can "
       "do"},
      {"eligible_http", kEligible},
      {"eligible_database", kEligible},
      {"eligible_delays", kEligible},
      {"eligible_state", kEligible},
      {"eligible_inputs", kEligible},
      {"eligible_ops", kEligible},
      {"retry_capped", kEligible},
      {"retry_fixed_at_limit", kEligible},
  };
  // Together with the lookup of each name below, equal counts mean that an interface added to the
  // fixture without a row here fails the test.
  EXPECT_EQ(cases.size(), config.interfaces.size());
  for (const auto& [name, reason] : cases) {
    const auto& interface = interface_of(config, name);
    // Exactly one of plan and reason, never both.
    EXPECT_NE(interface.compiled != nullptr, interface.fastpath_skip_reason.has_value()) << name;
    EXPECT_EQ(interface.fastpath_skip_reason.value_or(kEligible), reason) << name;
  }
}

TEST(ExecPlan, OpsAndInputSources) {
  const auto config = compiled_fixture("eligibility.yaml");
  // An interface without a plan gives an empty list, so the comparison fails readably instead of
  // following a null pointer.
  const auto ops = [&](const std::string& name) {
    std::vector<std::string> out;
    const auto& plan = interface_of(config, name).compiled;
    if (!plan) return out;
    for (const auto& action : plan->actions) out.emplace_back(op_name(action.op));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ops("eligible_ops"), (V{"Transforms", "Input", "Transforms", "Assert", "Input",
                                    "Passthrough", "JsonOutput", "EmitMetric", "Lookup"}));
  // The assertion of an Assert op is the action's own, not a copy of it.
  const auto& eligible = interface_of(config, "eligible_ops");
  const auto& asserting = eligible.compiled->actions[3];
  ASSERT_TRUE(std::holds_alternative<op::Assert>(asserting.op));
  // Compares addresses, not contents: an equal copy of the assertion would fail here.
  EXPECT_EQ(std::get<op::Assert>(asserting.op).block.get(), &*eligible.actions[3].assert_);
  EXPECT_EQ(ops("eligible_database"), (V{"Database", "Database"}));
  EXPECT_EQ(ops("eligible_delays"), (V{"Delay", "Delay", "Delay"}));
  EXPECT_EQ(ops("eligible_state"), (V{"State"}));
  EXPECT_EQ(ops("eligible_http"), (V{"Http"}));

  using S = CompiledInput::Source;
  // One entry for each action, in action order. Body with a capital letter is an ordinary path,
  // not the Body source, and a bar inside a reference, as in Fetch::a|b, stays part of the path.
  const std::vector<CompiledInput> inputs = {{S::Body, ""},
                                             {S::Data, ""},
                                             {S::Path, "Fetch::items"},
                                             {S::Path, "Body"},
                                             {S::Path, "FetchUser::data"},
                                             {S::Path, "Fetch::a|b"}};
  const auto& plan = interface_of(config, "eligible_inputs").compiled;
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->actions.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(plan->actions[i].input, inputs[i]) << i;

  const auto& ops_plan = interface_of(config, "eligible_ops").compiled;
  ASSERT_TRUE(ops_plan);
  const auto& strip = std::get<op::Transforms>(ops_plan->actions[0].op).steps;
  ASSERT_EQ(strip.size(), 1u);
  EXPECT_EQ(std::get<RemoveKeys>(strip[0]).keys, (std::vector<std::string>{"password", "token"}));
  EXPECT_TRUE(std::get<op::Transforms>(ops_plan->actions[2].op).steps.empty());
  // The shared-action ops carry the very copy that `raw` holds.
  EXPECT_EQ(std::get<op::Input>(ops_plan->actions[1].op).action, ops_plan->actions[1].raw);
  EXPECT_EQ(std::get<op::Lookup>(ops_plan->actions[8].op).action, ops_plan->actions[8].raw);
}

TEST(ExecPlan, DependencyWavesAndNames) {
  const auto config = compiled_fixture("waves.yaml");
  using Waves = std::vector<std::vector<std::size_t>>;
  // Each inner list is a wave of action indices, placed after the waves it depends on. In diamond,
  // action 3 depends on Left and Right and so comes last. In mixed, action 3 joins the first wave
  // though it is declared last. The three actions of unresolved all name a dependency, as checked
  // below, yet share one wave.
  const std::vector<std::pair<std::string, Waves>> cases = {
      {"chain", {{0}, {1}, {2}}},
      {"flat", {{0, 1}}},
      {"unresolved", {{0, 1, 2}}},
      {"previous", {{0}, {1}}},
      {"mixed", {{0, 3}, {1}, {2}}},
      {"diamond", {{0}, {1, 2}, {3}}},
      {"succeeded_only", {{0}, {1}}},
  };
  for (const auto& [name, waves] : cases) {
    const auto& plan = interface_of(config, name).compiled;
    ASSERT_TRUE(plan) << name << ": "
                      << interface_of(config, name).fastpath_skip_reason.value_or("");
    EXPECT_EQ(plan->waves, waves) << name;
  }
  using Names = std::vector<std::string>;
  const auto& unresolved = interface_of(config, "unresolved").compiled->actions;
  // deps keeps the names as text even when they don't affect the waves, so deps alone doesn't give
  // the running order.
  EXPECT_EQ(unresolved[0].deps, Names{"B"});
  EXPECT_EQ(unresolved[1].deps, Names{"Nobody"});
  EXPECT_EQ(unresolved[2].deps, Names{"C"});
  EXPECT_EQ(interface_of(config, "mixed").compiled->actions[2].deps, (Names{"A", "B"}));
  EXPECT_EQ(interface_of(config, "diamond").compiled->actions[3].deps, (Names{"Left", "Right"}));
}

TEST(ExecPlan, EnvelopeFlag) {
  const auto waves = compiled_fixture("waves.yaml");
  // Input-based actions alone need no envelope, whatever run_when_succeeded says...
  EXPECT_FALSE(interface_of(waves, "flat").compiled->needs_envelope);
  EXPECT_FALSE(interface_of(waves, "succeeded_only").compiled->needs_envelope);
  // ...but depends_on and run_when_failed do.
  EXPECT_TRUE(interface_of(waves, "chain").compiled->needs_envelope);
  EXPECT_TRUE(interface_of(waves, "previous").compiled->needs_envelope);
  EXPECT_TRUE(interface_of(waves, "mixed").compiled->needs_envelope);
  const auto eligible = compiled_fixture("eligibility.yaml");
  EXPECT_TRUE(interface_of(eligible, "eligible_http").compiled->needs_envelope);
  EXPECT_TRUE(interface_of(eligible, "eligible_ops").compiled->needs_envelope);
  EXPECT_FALSE(interface_of(eligible, "eligible_inputs").compiled->needs_envelope);
}

// Unset options are passed on as unset, so the defaults seen in the test are those of
// worst_case_retry_wait_ms itself.
config::Action retry_action(std::int32_t attempts, std::optional<std::int32_t> delay,
                            bool exponential, std::optional<std::int64_t> max_delay) {
  config::Action a;
  a.retry.emplace();
  a.retry->attempts = attempts;
  a.retry->delay = delay;
  a.retry->exponential_backoff = exponential;
  a.retry->max_delay = max_delay;
  return a;
}

TEST(ExecPlan, WorstCaseRetryWait) {
  struct Case {
    std::int32_t attempts;
    std::optional<std::int32_t> delay;
    bool exponential;
    std::optional<std::int64_t> max_delay;
    std::int64_t expected;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The number of waits is attempts - 1, so one attempt waits 0. Doubling starts with the first
  // wait: 1000 ms gives 2000, then 4000. With a cap of 20000, ten attempts wait 2 + 4 + 8 + 16 s
  // and then five times 20 s, 130 s in all. An unset delay counts as 100 ms, a negative one as 0,
  // and a negative cap is ignored. A total too large for 64 bits stays at the maximum instead of
  // wrapping.
  const std::vector<Case> cases = {
      {1, 1000, true, std::nullopt, 0},
      {2, 1000, true, std::nullopt, 2000},
      {10, 1000, true, std::nullopt, 1022000},
      {10, 1000, true, 20000, 130000},
      {4, 100000, false, std::nullopt, 300000},
      {4, 100001, false, std::nullopt, 300003},
      {4, 100000, false, 500, 1500},
      {3, std::nullopt, false, std::nullopt, 200},
      {3, -5, true, std::nullopt, 0},
      {3, 1000, false, -1, 2000},
      {100, 1000, true, std::nullopt, kMax},
      {std::numeric_limits<std::int32_t>::max(), 1000, true, 1000, 2147483646000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worst_case_retry_wait_ms(retry_action(c.attempts, c.delay, c.exponential,
                                                    c.max_delay)),
              c.expected)
        << c.attempts << " " << c.delay.value_or(-999);
  }
  EXPECT_EQ(worst_case_retry_wait_ms(config::Action{}), 0);
}

TEST(ExecPlan, PreparationOfEveryInterface) {
  auto config = read_fixture("eligibility.yaml");
  // The response block of raw keeps it off the fast path, so the checks below show that the
  // preparation steps also run for an interface without a plan. plain has no such block and gets a
  // plan.
  auto yaml = config::read_integration_config_yaml(R"(
name: prep
interfaces:
  raw:
    response: {custom_body: "a|raw_bodyx|"}
    defaults: {expect_status: 201}
    actions:
      - {name: Call, http: {url: "https://a|env::HOST|/x"}}
      - {name: Own, http: {url: "https://example.com", expect_status: 404}}
      - name: Look
        lookup: Call
        actions: [{name: Inner, http: {url: "https://example.com"}}]
        post_transforms: [{rename_attributes: {"a|x|": y}}]
      - name: Test
        input: a|body|
        assert: {tests: [{value: a|body::x|, regex: "^[a-z]+$", like: "ab%", ilike: "A_c",
                          not_regex: "(", not_like: "x%", not_ilike: "%Y"}]}
  plain:
    actions: [{name: Echo, input: a|body|}]
)");
  ASSERT_TRUE(yaml) << yaml.error();
  compile_exec_plan(yaml->interfaces);
  // A reference, not a copy: it is read again after the second pass, so that pass has to keep the
  // interface object where it is.
  const auto& raw = interface_of(*yaml, "raw");
  // The only mention of a raw body is the marker raw_bodyx, so a longer name that merely starts
  // with raw_body is enough for Yes.
  EXPECT_EQ(raw.uses_raw_body, config::RawBodyUse::Yes);
  EXPECT_EQ(interface_of(*yaml, "plain").uses_raw_body, config::RawBodyUse::No);
  EXPECT_EQ(raw.fastpath_skip_reason, "interface has a response block");

  // The interface's default goes to every HTTP action without its own, nested ones included.
  using config::StatusExpectation;
  using config::StatusMatcher;
  const StatusExpectation given(StatusMatcher(std::uint16_t{201}));
  const StatusExpectation own(StatusMatcher(std::uint16_t{404}));
  EXPECT_EQ(raw.actions[0].http->expect_status, given);
  EXPECT_EQ(raw.actions[1].http->expect_status, own);
  EXPECT_EQ((*raw.actions[2].actions)[0].http->expect_status, given);

  // Marker flags: the URL marker makes Call need resolution; a marker only in a rename key
  // still flags the post-transforms; the lookup name and nested actions are not resolved.
  EXPECT_EQ(raw.actions[0].needs_interpolation, true);
  // A flag that was never computed counts as set, so an expected false shows both that the pass
  // reached this action and that it found nothing.
  EXPECT_EQ(raw.actions[0].post_transforms_need_interpolation, false);
  EXPECT_EQ(raw.actions[1].needs_interpolation, false);
  EXPECT_EQ(raw.actions[2].needs_interpolation, false);
  EXPECT_EQ(raw.actions[2].post_transforms_need_interpolation, true);
  EXPECT_EQ((*raw.actions[2].actions)[0].needs_interpolation, false);
  EXPECT_EQ((*raw.actions[2].actions)[0].post_transforms_need_interpolation, false);

  const auto& test = (*raw.actions[3].assert_->tests)[0];
  ASSERT_TRUE(test.compiled_regex && test.compiled_like && test.compiled_ilike &&
              test.compiled_not_like && test.compiled_not_ilike);
  EXPECT_FALSE(test.compiled_not_regex);  // "(" does not compile: the slot stays empty
  // LIKE patterns become anchored regular expressions: % turns into .* and _ into a single dot, so
  // ab% is ^ab.*$ and A_c is ^A.c$. The ilike form gets (?i) in front to ignore case.
  EXPECT_EQ(test.compiled_like->pattern(), "^ab.*$");
  EXPECT_EQ(test.compiled_ilike->pattern(), "(?i)^A.c$");

  // The runs share the interface's own actions, defaults applied: none is held twice.
  ASSERT_EQ(raw.shared_actions.size(), 4u);
  EXPECT_EQ(*raw.shared_actions[0], raw.actions[0]);
  for (std::size_t i = 0; i < raw.shared_actions.size(); ++i) {
    // Each shared pointer leads into the actions list itself, so these pointers rely on that list
    // not being resized afterwards.
    EXPECT_EQ(raw.shared_actions[i].get(), &raw.actions[i]) << i;
  }
  // So does the compiled assertion of an assert-only action.
  const auto& plain_plan = *interface_of(*yaml, "plain").compiled;
  ASSERT_EQ(plain_plan.actions.size(), 1u);
  EXPECT_EQ(plain_plan.actions[0].raw.get(), &interface_of(*yaml, "plain").actions[0]);

  // A second pass keeps every decision.
  const auto plan = interface_of(*yaml, "plain").compiled;
  // plan is a copy of the pointer taken before the second pass. It must not be null, or the later
  // comparison could pass with two nulls; a rebuilt plan would have another address and fail.
  ASSERT_TRUE(plan);
  compile_exec_plan(yaml->interfaces);
  EXPECT_EQ(interface_of(*yaml, "plain").compiled, plan);
  EXPECT_EQ(raw.fastpath_skip_reason, "interface has a response block");
  EXPECT_EQ(raw.uses_raw_body, config::RawBodyUse::Yes);
}

TEST(ExecPlanDeathTest, InterfacesMustNotBeSharedYet) {
  config::InterfaceMap interfaces;
  // This second owner is the point of the test: the map is no longer the sole holder, so a change
  // made in place would be seen elsewhere.
  const auto held = std::make_shared<const config::Interface>();
  interfaces["i"] = held;
  // The statement runs in a child process, so its abort doesn't end the test run; the text is
  // matched against the child's stderr.
  EXPECT_DEATH(compile_exec_plan(interfaces),
               "compile_expressions must run before the interface Arc is shared");
}

TEST(ExecPlan, PureMarkerReference) {
  // Spaces around the marker are dropped, and the closing bar may be missing. An empty reference,
  // text beside the marker, a second marker or the prefix e gives no reference.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  a|body|  ", "body"},
      {"a|FetchUser::data", "FetchUser::data"},
      {"a||", std::nullopt},
      {"a|", std::nullopt},
      {"a|x| and a|y|", std::nullopt},
      {"id: a|x|", std::nullopt},
      {"e|HOME|", std::nullopt},
  };
  for (const auto& [input, reference] : cases) {
    EXPECT_EQ(pure_marker_reference(input), reference) << input;
  }
}

}  // namespace
}  // namespace corvane::plan
