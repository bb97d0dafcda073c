// Whole runs of the action list runner with the flow kinds and stand-in executors: passes in
// dependency order, stalls, time limits, retries, the attempt pipeline and suspension.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "config/reading/yaml_events_deserializer.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "runners/default_services.hpp"
#include "runners/flow_kinds.hpp"
#include "runners/run_actions.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::runtime;

// One interface "main" whose actions are given as a JSON list.
std::shared_ptr<const config::IntegrationConfig> config_with(std::string_view actions_json) {
  auto interface = std::make_shared<config::Interface>();
  auto value = boost::json::parse(actions_json);
  // Every action is written back to text and read through the config reader, so the tests use the
  // same JSON spelling as a configuration. The text must be an array, since as_array throws on
  // anything else.
  for (const auto& a : value.as_array())
    interface->actions.push_back(testing::read_json<config::Action>(json::to_text(a)));
  auto config = std::make_shared<config::IntegrationConfig>();
  config->name = "cfg";
  // The key must match the interface name that run() asks for.
  config->interfaces["main"] = interface;
  return config;
}

// Blocks the test thread until the run has finished on the shared runtime. The optional input is
// what `a|body|` and similar references read.
RunOutcome run(std::shared_ptr<const config::IntegrationConfig> config,
               std::shared_ptr<const RunServices> services,
               templates::InputData input = {}) {
  RunActionsRequest request;
  request.input = std::move(input);
  request.config = std::move(config);
  request.interface_name = "main";
  request.services = std::move(services);
  return core::block_on(runtime(), run_actions(std::move(request)));
}

// Strings come back without their JSON quotes, so messages can be compared directly; other values
// are compared as JSON text.
std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::to_text(v);
}

// The result refers into the outcome, so the outcome must outlive it. An action without an entry
// makes at() throw, which fails the test.
const boost::json::object& entry(const RunOutcome& o, std::string_view name) {
  return o.data.as_object().at(name).as_object();
}

// A stand-in HTTP executor answering from a script of statuses, one per call.
struct ScriptedHttp {
  // Must hold at least one status, because calls past the end repeat the last one: with {503}
  // every attempt gets 503.
  std::vector<std::int64_t> statuses;
  std::atomic<std::size_t> calls{0};
};

std::shared_ptr<RunServices> services_with_http(std::shared_ptr<ScriptedHttp> script) {
  auto services = default_run_services(RunMode::Cli);
  // The closure shares ownership of the script, so the test can read the call count after the run
  // is over.
  services->executor(ActionKind::Http) = [script](Attempt& a) -> boost::asio::awaitable<void> {
    std::size_t i = script->calls++;
    auto status = script->statuses[std::min(i, script->statuses.size() - 1)];
    boost::json::value response = boost::json::object{{"status", status}, {"headers", {}}};
    // The response goes on the record before the error is set, so a failed attempt still carries
    // the status that decides whether it is retried.
    a.record.set_data(response);
    if (status >= 300) a.record.error = "http status " + std::to_string(status);
    co_return;
  };
  return services;
}

TEST(RunActions, PassesFollowDependencies) {
  // The stand-in records the order in which actions execute.
  auto order = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto services = default_run_services(RunMode::Cli);
  services->executor(ActionKind::Code) = [order, mutex](Attempt& a) -> boost::asio::awaitable<void> {
    // There is no co_await while the lock is held, so the coroutine cannot resume on another
    // thread and release the mutex there.
    std::lock_guard lock(*mutex);
    order->push_back(*a.record.name);
    // The data is the position in the execution order: A gets 1, B gets 2 and C gets 3.
    a.record.set_data(static_cast<std::int64_t>(order->size()));
    co_return;
  };
  // C is declared before B but depends on it, so it must wait for a later pass. D copies B's data
  // through its input and therefore shows 2, not its own place in the list.
  auto outcome = run(config_with(R"([
      {"name":"A","code":"x"},
      {"name":"C","code":"x","depends_on":["B"]},
      {"name":"B","code":"x","depends_on":["A"]},
      {"name":"D","input":"a|B|","run_when_succeeded":["B"]}])"),
                     services);
  EXPECT_EQ(*order, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_FALSE(outcome.status.has_value());
  EXPECT_EQ(json::to_text(entry(outcome, "D").at("data")), "2");
  EXPECT_EQ(json::to_text(entry(outcome, "C").at("data")), "3");
}

// The interface the calling run found is the one that runs: it is not looked up again (here the
// configuration holds another under the name). Without one the name finds it, or the run fails.
TEST(RunActions, RunsTheInterfaceTheCallingRunFound) {
  auto config = config_with(R"([{"name":"a","json_output":"theirs"}])");
  auto found = std::make_shared<config::Interface>();
  found->actions.push_back(testing::read_json<config::Action>(R"({"name":"a","json_output":"found"})"));
  const auto services = default_run_services(RunMode::Cli);
  // Calls differ only in the interface pointer and the name; the configuration, whose "main"
  // answers "theirs", stays the same.
  const auto outcome = [&](std::shared_ptr<const config::Interface> interface, std::string name) {
    RunActionsRequest request;
    request.config = config;
    request.interface_name = std::move(name);
    request.interface = std::move(interface);
    request.services = services;
    return core::block_on(runtime(), run_actions(std::move(request)));
  };
  // The temporary outcome lives until the end of the full expression, and text() returns its own
  // string, so nothing refers to it afterwards.
  EXPECT_EQ(text(entry(outcome(found, "main"), "a").at("data")), "found");
  EXPECT_EQ(text(entry(outcome(nullptr, "main"), "a").at("data")), "theirs");
  EXPECT_EQ(outcome(nullptr, "other").status, 500);
}

TEST(RunActions, StalledActionsGetTheWaitingList) {
  // B and C wait for each other, and the fourth action waits for B, so once A is done no pass can
  // start anything more. The run then ends with an error on each of the three.
  auto outcome = run(config_with(R"([
      {"name":"A","json_output":1},
      {"name":"B","json_output":2,"depends_on":["C"]},
      {"name":"C","json_output":3,"depends_on":["B"]},
      {"json_output":4,"depends_on":["B"]}])"),
                     default_run_services(RunMode::Cli));
  // An action without a name is listed by its zero-based position, action[3], while its entry in
  // the envelope is keyed cx.action.3.
  const std::string message = stall_message({"B", "C", "action[3]"});
  EXPECT_EQ(message,
            "action never ran: it is waiting on something that never completed. Still waiting: B, "
            "C, action[3]. Check that every name in `run_when_succeeded`, `depends_on` and "
            "`lookup` refers to an action DECLARED ABOVE this one.");
  EXPECT_EQ(text(entry(outcome, "B").at("error")), message);
  EXPECT_EQ(text(entry(outcome, "C").at("error")), message);
  EXPECT_EQ(text(entry(outcome, "cx.action.3").at("error")), message);
  EXPECT_EQ(json::to_text(entry(outcome, "A").at("data")), "1");
  EXPECT_EQ(outcome.status, 500);
}

TEST(RunActions, TimeLimitAbandonsTheVisit) {
  // A stand-in delay row that sleeps whatever the value says.
  auto services = default_run_services(RunMode::Cli);
  services->executor(ActionKind::Delay) = [](Attempt&) -> boost::asio::awaitable<void> {
    // The timer runs on the coroutine's own executor and is far longer than the 50 ms limit, so
    // the visit can end early only by being abandoned.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::seconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  auto outcome = run(config_with(R"([
      {"name":"fast","json_output":{"ok":true}},
      {"name":"slow","delay":"30s","timeout":50}])"),
                     services);
  // A bare number is a limit in milliseconds, so 50 reads as "50ms". The two spaces in the message
  // are part of the expected text.
  EXPECT_EQ(entry(outcome, "slow").at("error"), "action timeout after 50ms  deadline has elapsed");
  EXPECT_EQ(json::to_text(entry(outcome, "fast").at("data")), R"({"ok":true})");
  EXPECT_EQ(outcome.status, 500);  // the last named action failed
}

TEST(RunActions, TimeoutTexts) {
  auto text = [](std::string_view json) {
    auto t = action_timeout(testing::read_json<config::Action>(json));
    // Joins the text shown in the timeout message and the limit really applied, because the two
    // can differ.
    return t.text + "/" + std::to_string(t.limit.count());
  };
  EXPECT_EQ(text("{}"), "45000ms/45000");
  EXPECT_EQ(text(R"({"timeout":100})"), "100ms/100");
  EXPECT_EQ(text(R"({"timeout":"2s"})"), "2s/2000");
  // An unreadable text is still quoted as written, but the limit falls back to 45000. Negative and
  // fractional numbers lose their text as well and read as the default.
  EXPECT_EQ(text(R"({"timeout":"soon"})"), "soon/45000");
  EXPECT_EQ(text(R"({"timeout":-1})"), "45000ms/45000");
  EXPECT_EQ(text(R"({"timeout":1.5})"), "45000ms/45000");
}

TEST(RunActions, RetriesFollowThePolicy) {
  auto script = std::make_shared<ScriptedHttp>();
  // The attempts setting includes the first call, so three attempts reach the 200 at the end of
  // the script. Zero delay without jitter keeps the test from waiting.
  script->statuses = {503, 503, 200};
  auto outcome = run(config_with(R"([{"name":"call","http":{"url":"http://x"},
      "retry":{"attempts":3,"delay":0,"jitter":"none"}}])"),
                     services_with_http(script));
  EXPECT_EQ(script->calls, 3u);
  EXPECT_FALSE(entry(outcome, "call").contains("error"));

  // A 400 is not retryable, so the 200 behind it is not reached although two attempts remain.
  auto refused = std::make_shared<ScriptedHttp>();
  refused->statuses = {400, 200};
  outcome = run(config_with(R"([{"name":"call","http":{"url":"http://x"},
      "retry":{"attempts":3,"delay":0,"jitter":"none"}}])"),
                services_with_http(refused));
  EXPECT_EQ(refused->calls, 1u);
  EXPECT_EQ(entry(outcome, "call").at("error"), "http status 400");
}

// The wait of 5000 ms exceeds the ceiling of 1 s set through the environment. The variable is
// removed after the run because it belongs to the whole process and would affect later tests.
TEST(RunActions, LongRetryWaitWithoutStoreFails) {
  auto script = std::make_shared<ScriptedHttp>();
  script->statuses = {503};
  ::setenv("CORVANE__MAX_DELAY_SECS", "1", 1);
  auto outcome = run(config_with(R"([{"name":"call","http":{"url":"http://x"},
      "retry":{"attempts":3,"delay":5000,"jitter":"none"}}])"),
                     services_with_http(script));
  ::unsetenv("CORVANE__MAX_DELAY_SECS");
  // The failure comes in place of the wait, so no second call is made.
  EXPECT_EQ(script->calls, 1u);
  EXPECT_EQ(entry(outcome, "call").at("error"),
            "this action has retried for longer than the in-process maximum of 1s "
            "(CORVANE__MAX_DELAY_SECS), and there is no durable run store to suspend the run into "
            "between attempts. Set CORVANE__DATABASE_URL so the scheduler can resume it, or reduce "
            "`retry.attempts` / `retry.delay`.");
}

TEST(RunActions, AttemptPipelineExits) {
  templates::InputData input;
  input.body = boost::json::parse(R"({"n":42})");
  // The actions do not depend on each other, so one run can check a different way out of the
  // attempt for each of them.
  auto outcome = run(config_with(R"([
      {"name":"none"},
      {"name":"blank","input":" a|x|"},
      {"name":"body","input":"a|body|","http":{"url":"http://never"}},
      {"name":"cond","json_output":1,"conditional_input":[{"input":"body","tests":[]}]},
      {"name":"ref","input":"a|missing|","input_fallbacks":["a|body|"]},
      {"name":"gone","input":"a|nothing|"},
      {"name":"text","json_output":"{\"a\":[1]}"},
      {"name":"plain","json_output":"not json"},
      {"name":"unknown_kind","delay":1},
      {"name":"no_databases","database":"main","query":"SELECT 1"}])"),
                     default_run_services(RunMode::Cli), input);
  EXPECT_EQ(entry(outcome, "none").at("error"), "Unsupported input");
  // An input is read without the white space around it, as the compiled plan reads it.
  EXPECT_EQ(entry(outcome, "blank").at("error"), "Unable to find action data: a|x|");
  // An input that resolves supplies the data itself, so the http block beside it is not called.
  EXPECT_EQ(json::to_text(entry(outcome, "body").at("data")), R"({"n":42})");
  // A conditional input with an empty tests list does not match, whereas an empty list in `assert`
  // passes.
  EXPECT_EQ(entry(outcome, "cond").at("error"),
            "action: no conditional input condition matched");
  // The first reference finds nothing, so the fallback is tried. Without fallbacks, as in "gone",
  // the same situation is an error.
  EXPECT_EQ(json::to_text(entry(outcome, "ref").at("data")), R"({"n":42})");
  EXPECT_EQ(entry(outcome, "gone").at("error"), "Unable to find action data: a|nothing|");
  // A text that parses as JSON is stored as that JSON, and one that does not parse stays a text.
  EXPECT_EQ(json::to_text(entry(outcome, "text").at("data")), R"({"a":[1]})");
  EXPECT_EQ(entry(outcome, "plain").at("data"), "not json");
  // The default services hold no executor for this kind, which is reported on the action and does
  // not stop the run.
  EXPECT_EQ(entry(outcome, "unknown_kind").at("error"),
            "action kind 'delay' is not available");
  // This refusal is read from the `errors` list, not from the single `error` text.
  EXPECT_EQ(json::to_text(entry(outcome, "no_databases").at("errors")),
            "[\"no global config defined: database 'main' needs an entry under `global.databases`\"]");
}

TEST(RunActions, AssertMessagesAndOnlyNewSkips) {
  auto outcome = run(config_with(R"([
      {"name":"checked","json_output":{"a":1},
       "assert":{"tests":[],"success_message":"fine"}},
      {"name":"fresh","json_output":[],"only_new":{"key":"k"}},
      {"name":"after","json_output":1,"run_when_succeeded":["fresh"]}])"),
                     default_run_services(RunMode::Cli));
  EXPECT_EQ(entry(outcome, "checked").at("message"), "fine");
  // With no records left to pass on, "fresh" counts as skipped although its data is an empty list.
  // An action that asks for its success is then skipped too, with a message naming it.
  EXPECT_EQ(json::to_text(entry(outcome, "fresh").at("data")), "[]");
  EXPECT_EQ(entry(outcome, "after").at("message"), "skipped: 'fresh' was skipped");
}

// The identities `only_new` records and what it passes on, over a stand-in store that knows the
// identity "1" already. A filter that fails or gives no identity fails the action, records nothing
// and passes nothing on.
TEST(RunActions, OnlyNewIdentitiesAndFailingFilters) {
  auto services = default_run_services(RunMode::Cli);
  auto recorded = std::make_shared<std::vector<std::string>>();
  // One flag is returned per identity, in the same order, and true means new. Identity "1" gets
  // false, so its record is the one filtered out.
  services->seen_many = [recorded](std::string, std::optional<Owner>, std::string, std::string,
                                   std::optional<std::string>, std::vector<std::string> ids)
      -> boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> {
    std::vector<bool> flags;
    for (auto& id : ids) {
      // The comparison must come before the move on the next line, which leaves the id
      // unspecified.
      flags.push_back(id != "1");
      recorded->push_back(std::move(id));
    }
    co_return flags;
  };
  // The recorded field lists the identities that reach the store, including those it already
  // knows.
  struct Case {
    std::string id;
    std::string records;
    std::string data;
    std::string error;  // empty: none
    std::vector<std::string> recorded;
  };
  // Identities are texts: the number 1 becomes "1", true becomes "true", and an object becomes its
  // JSON text. One bad record rejects the whole batch, and the store is not called: in the `.name`
  // case record 0 has a usable identity, yet recorded stays empty.
  const Case cases[] = {
      {".id", R"([{"id":1},{"id":"a"},{"id":{"x":1}},{"id":true}])",
       R"([{"id":"a"},{"id":{"x":1}},{"id":true}])", "", {"1", "a", R"({"x":1})", "true"}},
      {".id +", R"([{"id":2}])", "[]",
       "only_new: the id filter `.id +` failed on the record at index 0: jq parse error: "
       "unexpected end of filter at offset 5", {}},
      {".uid", R"([{"id":2},{"uid":3}])", "[]",
       "only_new: the id filter `.uid` gave null for the record at index 0, which is no identity",
       {}},
      {".name", R"([{"name":"n"},{"name":""}])", "[]",
       "only_new: the id filter `.name` gave an empty text for the record at index 1, which is no "
       "identity",
       {}},
      {".id | tonumber", R"([{"id":"2"},{"id":"x"}])", "[]",
       "only_new: the id filter `.id | tonumber` failed on the record at index 1: jq error: "
       "Cannot parse 'x' as JSON", {}},
  };
  for (const auto& c : cases) {
    // The services and this list are shared by all cases, so what the previous case recorded must
    // go first.
    recorded->clear();
    boost::json::object action{{"name", "poll"},
                               {"json_output", boost::json::parse(c.records)},
                               {"only_new", {{"id", c.id}, {"key", "k"}}}};
    auto outcome = run(config_with(json::to_text(boost::json::array{action})), services);
    const auto& poll = entry(outcome, "poll");
    EXPECT_EQ(json::to_text(poll.at("data")), c.data) << c.id;
    // An entry without an error has no such member, so its absence is mapped to the empty text the
    // table uses.
    EXPECT_EQ(poll.contains("error") ? text(poll.at("error")) : "", c.error) << c.id;
    EXPECT_EQ(*recorded, c.recorded) << c.id;
  }
}

// A run store that keeps what it is asked to park, or fails with a given message.
struct FakeStore : DeferredRunStore {
  // Holds the arguments of one park call so that a test can inspect them after the run.
  struct Parked {
    DeferredRun run;
    std::uint64_t resume_in_secs = 0;
    std::optional<std::string> token;
    std::int64_t ceiling = 0;
  };
  std::vector<Parked> parked;
  std::optional<std::string> fail_with;
  bool available() const override { return true; }
  boost::asio::awaitable<std::expected<void, std::string>> park(
      DeferredRun run, std::uint64_t resume_in_secs, std::optional<std::string> token,
      std::int64_t ceiling) override {
    // The failure returns before anything is stored, so a refused run leaves parked empty.
    if (fail_with) co_return std::unexpected(*fail_with);
    parked.push_back({std::move(run), resume_in_secs, std::move(token), ceiling});
    co_return std::expected<void, std::string>{};
  }
};

TEST(RunActions, CallbackWaitSuspendsAndResumes) {
  auto store = std::make_shared<FakeStore>();
  auto services = default_run_services(RunMode::Cli);
  services->run_store = store;
  templates::InputData input;
  input.body = boost::json::parse(R"({"n":1})");
  // The command line's own run: its stored input names no client.
  input.caller = templates::RunCaller::Node;
  // "first" completes before the wait is reached, and "after" can run only once the wait is
  // complete, so the run is suspended with one finished action and one not started.
  auto outcome = run(config_with(R"([
      {"name":"first","json_output":"x"},
      {"name":"wait","wait_for_callback":{"token":"tok","timeout":"10m"},"depends_on":["first"]},
      {"name":"after","json_output":2,"depends_on":["wait"]}])"),
                     services, input);
  // These two checks must stop the test when they fail, because the lines below index into parked.
  ASSERT_EQ(outcome.status, 202);
  ASSERT_EQ(store->parked.size(), 1u);
  const auto& parked = store->parked[0];
  // The timeout of 10m becomes 600 seconds, the same number that the outcome reports as
  // resume_in_secs.
  EXPECT_EQ(parked.resume_in_secs, 600u);
  EXPECT_EQ(parked.token, "tok");
  EXPECT_EQ(parked.ceiling, 100000);
  // Refers into the store's vector, so it stays valid only while nothing more is parked. The
  // resumed run below does not suspend again.
  const DeferredRun& row = parked.run;
  EXPECT_EQ(outcome.data.at("deferred"), true);
  EXPECT_EQ(text(outcome.data.at("run_uuid")), row.run_uuid);
  EXPECT_EQ(row.run_uuid.size(), 36u);
  EXPECT_EQ(outcome.data.at("resume_in_secs"), 600);
  // A run without an organisation parks under the nil one, which its callback path names.
  EXPECT_EQ(row.org_uuid, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(row.callback_action, "wait");
  EXPECT_EQ(json::to_text(row.input), R"({"body":{"n":1},"method":null,"test":null})");
  // All three actions are saved, not just the finished ones, so the resumed run knows the state of
  // each.
  ASSERT_EQ(row.actions.size(), 3u);
  EXPECT_EQ(json::to_text(records::serialize_deferred_action(row.actions[0])),
            R"({"index":0,"name":"first","completed":true,"skipped":false,"data":"x",)"
            R"("http_code":200,"attempts":1})");

  // Resuming: the saved records come back, the wait is complete, the last action runs.
  RunActionsRequest request;
  // The output of "first" is changed on purpose. Were it executed again, "after" would copy "never
  // again" instead of the saved "x".
  request.config = config_with(R"([
      {"name":"first","json_output":"never again"},
      {"name":"wait","wait_for_callback":{"token":"tok","timeout":"10m"},"depends_on":["first"]},
      {"name":"after","input":"a|first|","depends_on":["wait"]}])");
  request.interface_name = "main";
  request.services = services;
  // The saved records match this configuration's actions, which keep the same names and order.
  request.saved_actions = row.actions;
  auto resumed = core::block_on(runtime(), run_actions(std::move(request)));
  EXPECT_EQ(json::to_text(entry(resumed, "after").at("data")), R"("x")");
  EXPECT_EQ(json::to_text(entry(resumed, "first").at("data")), R"("x")");
}

TEST(RunActions, SuspensionFailures) {
  auto services = default_run_services(RunMode::Cli);
  auto store = std::make_shared<FakeStore>();
  store->fail_with = "another run in this organisation is already waiting on that callback token";
  services->run_store = store;
  // Here a store exists but refuses the run, so the error belongs to the run as a whole and is
  // read from outcome.errors, not from the entry of "w".
  auto outcome = run(config_with(R"([{"name":"w","wait_for_callback":{"token":"t","timeout":"0.5s"}}])"),
                     services);
  EXPECT_EQ(outcome.status, 500);
  EXPECT_EQ(outcome.errors, (std::vector<std::string>{
                                "the run reached a long delay but could not be suspended: another "
                                "run in this organisation is already waiting on that callback "
                                "token"}));
  // Without a store the callback wait itself fails.
  outcome = run(config_with(R"([{"name":"w","wait_for_callback":{"token":"  ","timeout":"1s"}}])"),
                default_run_services(RunMode::Cli));
  // The token is blank as well, but it is the absent store that gets reported.
  EXPECT_EQ(entry(outcome, "w").at("error"),
            "wait_for_callback needs a durable run store to park the run in. Set "
            "CORVANE__DATABASE_URL so the scheduler can resume it.");
  EXPECT_EQ(max_deferred_runs_from(" 5 "), 5u);
  // Zero is kept as a real limit, unlike in max_delay_secs_from, where 0 becomes 1. Unreadable
  // text and an unset value both give 100000.
  EXPECT_EQ(max_deferred_runs_from("0"), 0u);
  EXPECT_EQ(max_deferred_runs_from("abc"), 100000u);
  EXPECT_EQ(max_deferred_runs_from(std::nullopt), 100000u);
}

TEST(RunActions, UnknownInterface) {
  RunActionsRequest request;
  request.config = config_with("[]");
  request.interface_name = "nope";
  request.services = default_run_services(RunMode::Cli);
  auto outcome = core::block_on(runtime(), run_actions(std::move(request)));
  EXPECT_EQ(outcome.status, 500);
  // The data is null, not an empty object: the run fails before there is an envelope. An interface
  // that exists but has no actions answers {}.
  EXPECT_TRUE(outcome.data.is_null());
  EXPECT_EQ(outcome.errors, (std::vector<std::string>{"interface 'nope' not found"}));
}

// Many short runs at once on several workers: the visits of a pass finish on other threads while
// the pass is still starting them, which must never touch what the finished run has freed (the
// sanitizer build catches it).
TEST(RunActions, ConcurrentRunsOfQuickPasses) {
  // This test needs its own runtime, because several workers are what lets visits finish while
  // their pass is still being started.
  core::RuntimeOptions options;
  options.worker_threads = 4;
  auto busy = std::move(*core::Runtime::create(options));
  // "c" depends on "a", so each run takes more than one pass.
  auto config = config_with(R"([
      {"name":"a","json_output":{"n":1}},
      {"name":"b","json_output":{"n":2}},
      {"name":"c","json_output":3,"depends_on":["a"]}])");
  auto services = default_run_services(RunMode::Cli);
  constexpr int runs = 3000;
  std::atomic<int> good = 0;
  // Starts at the full number of runs instead of counting up as they are launched, so it cannot
  // reach zero while runs are still being started.
  std::atomic<int> left = runs;
  std::promise<void> finished;
  for (int i = 0; i < runs; ++i) {
    RunActionsRequest request;
    request.config = config;
    request.interface_name = "main";
    request.services = services;
    // The handler captures the counters and the promise by reference, so the test must not return
    // before the last handler has signalled.
    auto done = [&](std::exception_ptr e, RunOutcome outcome) {
      // The result is counted before `left` is reduced, so good is complete when the promise is
      // set. Exactly one handler sees zero, which matters because a second set_value would throw.
      if (!e && !outcome.status && outcome.data.as_object().size() == 3) ++good;
      if (--left == 0) finished.set_value();
    };
    boost::asio::co_spawn(busy->io_context(), run_actions(std::move(request)), std::move(done));
  }
  finished.get_future().wait();
  EXPECT_EQ(good.load(), runs);
}

TEST(RunActions, EmptyInterfaceAnswersAnEmptyEnvelope) {
  auto outcome = run(config_with("[]"), default_run_services(RunMode::Cli));
  EXPECT_EQ(json::to_text(outcome.data), "{}");
  EXPECT_FALSE(outcome.status.has_value());
}

// Turns each metric call into one line of text, so that kind, name, value, labels and order can be
// compared together.
struct Recorder : MetricsRecorder {
  std::vector<std::string> seen;
  void counter_add(const std::string& n, const MetricLabels& l, std::uint64_t v) override {
    seen.push_back("counter " + n + " " + std::to_string(v) + " " + labels(l));
  }
  void gauge_set(const std::string& n, const MetricLabels& l, double v) override {
    // std::to_string prints a double with six decimals, so 12.5 appears as 12.500000 in the
    // expected lines.
    seen.push_back("gauge " + n + " " + std::to_string(v) + " " + labels(l));
  }
  void histogram_record(const std::string& n, const MetricLabels& l, double v) override {
    seen.push_back("histogram " + n + " " + std::to_string(v) + " " + labels(l));
  }
  static std::string labels(const MetricLabels& l) {
    std::string out;
    for (const auto& [k, v] : l) out += k + "=" + v + ";";
    return out;
  }
};

TEST(EmitMetric, SampleValuesAndLabels) {
  Recorder r;
  // The settings are read from JSON and the call returns the action's data as text, while the
  // sample itself lands in r.
  auto emit = [&](std::string_view json, bool managed = false) {
    auto settings = testing::read_json<config::EmitMetric>(json);
    return json::to_text(emit_metric_sample(settings, managed, "c", "i", "a", &r));
  };
  EXPECT_EQ(emit(R"({"name":"m"})"), R"({"emitted":true})");
  // A counter takes 5 as it is, turns -3 into 0, and counts 1 for a text that is no number.
  emit(R"({"name":"m","value":5})");
  emit(R"({"name":"m","value":-3})");
  emit(R"({"name":"m","value":"abc"})");
  // A gauge reads the number out of a text and takes false as 0. The null value on the histogram
  // below counts as 1, as if none were given.
  emit(R"({"name":"g","type":"gauge","value":"12.5"})");
  emit(R"({"name":"g","type":"gauge","value":false})");
  emit(R"({"name":"h","type":"histogram","value":null,"labels":{"o":{"x":1}}})");
  emit(R"({"name":"h","type":"histogram","labels":{"n":null}})");
  // In managed mode nothing is emitted and the data says so; the list below therefore has no line
  // for this call.
  EXPECT_EQ(emit(R"({"name":"m"})", true), R"({"emitted":false})");
  // These labels come before the action's own. A label with an object value is written as JSON
  // text, and a null one as empty.
  const std::string base = "config=c;interface=i;action=a;";
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "counter m 1 " + base, "counter m 5 " + base, "counter m 0 " + base,
                        "counter m 1 " + base, "gauge g 12.500000 " + base,
                        "gauge g 0.000000 " + base,
                        "histogram h 1.000000 " + base + R"(o={"x":1};)",
                        "histogram h 1.000000 " + base + "n=;"}));
}

}  // namespace
}  // namespace corvane::runners

namespace corvane::runners {
namespace {

TEST(FlowKinds, CodeInputAndCommandRefusals) {
  auto services = default_run_services(RunMode::Cli);
  auto inputs = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // Notes which input each code action receives and returns a fixed value, so no code is executed.
  services->run_code = [inputs, mutex](const config::CodeAction&, boost::json::value input,
                                       SharedRecords, Owner, std::string, std::string action)
      -> boost::asio::awaitable<std::expected<boost::json::value, std::string>> {
    std::lock_guard lock(*mutex);
    inputs->push_back(action + "=" + json::to_text(input));
    co_return boost::json::value("ran");
  };
  auto outcome = run(config_with(R"([
      {"name":"first","code":"x"},
      {"name":"obj","json_output":{"a":1,"b":[2]}},
      {"name":"previous_data","code":"x","depends_on":["obj"]},
      {"name":"long_input","code":{"source":"x","input":"a|obj::a|"},"depends_on":["obj"]},
      {"name":"both","code":{"source":"x","input":"a|obj::b|"},"input":"a|obj|",
       "depends_on":["obj"]},
      {"name":"with_input","code":"x","input":"a|obj|","depends_on":["obj"]},
      {"name":"running","code":"x"},
      {"name":"cmd","command":{"run":"true"}}])"),
                     services);
  // The actions that wait for "obj" run concurrently and may finish in any order, so the list is
  // sorted before it is compared.
  std::sort(inputs->begin(), inputs->end());
  // Without `input` the code reads the data of the action declared just before it (none for the
  // first); the long form's `input` goes before the action's.
  EXPECT_EQ(*inputs, (std::vector<std::string>{R"(both=[2])", R"(first=null)", R"(long_input=1)",
                                               R"(previous_data={"a":1,"b":[2]})",
                                               R"(with_input={"a":1,"b":[2]})"}));
  // The action before it still runs in the same pass: the code action fails saying so, unrun.
  EXPECT_EQ(entry(outcome, "running").at("error"),
            "action 'with_input' has not completed — it runs concurrently with this one, so its "
            "output is not available yet. Declare the ordering with `depends_on: [with_input]` "
            "(or run_when_succeeded)");
  // The same command entry is accepted in Cli mode, refused in managed mode, and fails with its
  // own message when the mode is unset.
  EXPECT_EQ(json::to_text(entry(outcome, "cmd").at("data")), R"({"stdout":null,"stderr":null})");

  auto managed = default_run_services(RunMode::ManagedServer);
  outcome = run(config_with(R"([{"name":"cmd","command":{"run":"true"}}])"), managed);
  EXPECT_EQ(entry(outcome, "cmd").at("error"), "commands not supported in managed mode");
  auto unset = default_run_services(RunMode::Unset);
  outcome = run(config_with(R"([{"name":"cmd","command":{"run":"true"}}])"), unset);
  EXPECT_EQ(entry(outcome, "cmd").at("error"), "run mode not initialized");
  outcome = run(config_with(R"([{"name":"l","lookup":"other"}])"), unset);
  EXPECT_EQ(entry(outcome, "l").at("error"), "action kind 'lookup' is not available");
}

}  // namespace
}  // namespace corvane::runners

namespace corvane::runners {
namespace {

TEST(RetryWrapper, GateOutcomes) {
  // The unknown name "nope" is an error for "refused" but does not matter for "first". "branch"
  // asks for a failure of "first", which succeeded, so it is skipped.
  auto outcome = run(config_with(R"([
      {"name":"first","json_output":1,"depends_on":["nope"]},
      {"name":"refused","json_output":2,
       "depends_on":{"actions":["nope"],"http_code_on_error":409}},
      {"name":"branch","json_output":3,"run_when_failed":["first"]},
      {"name":"last","json_output":4,"depends_on":["branch"]}])"),
                     default_run_services(RunMode::Cli));
  // The first action is never gated.
  EXPECT_EQ(json::to_text(entry(outcome, "first").at("data")), "1");
  EXPECT_EQ(entry(outcome, "refused").at("error"),
            "no previous action 'nope' exists to work (in `depends_on` of 'refused')");
  // A skipped branch keeps no data and no error.
  EXPECT_FALSE(entry(outcome, "branch").contains("error"));
  EXPECT_EQ(json::to_text(entry(outcome, "branch").at("data")), "null");
  // For `depends_on` a skipped action is good enough, so "last" runs. With `run_when_succeeded` it
  // would be skipped as well.
  EXPECT_EQ(json::to_text(entry(outcome, "last").at("data")), "4");
  // The last action succeeded, so the run has not failed: the refusal shows in the envelope only.
  EXPECT_EQ(outcome.status, std::nullopt);
}

}  // namespace
}  // namespace corvane::runners

namespace corvane::runners {
namespace {

TEST(AttemptPipeline, AssertionsShapeTheOutcome) {
  auto outcome = run(config_with(R"([
      {"name":"first","json_output":1},
      {"name":"gated","json_output":1,"run_on_assertion":{"tests":[{"value":"v","is_null":false}]}},
      {"name":"kind_failed","input":"a|nothing|","assert":{"tests":[],"error_message":"em"}},
      {"name":"asserted","json_output":{"v":null},
       "assert":{"tests":[{"value":"v","is_null":false}],"error_message":"bad",
                 "http_code_on_error":422}}])"),
                     default_run_services(RunMode::Cli));
  // An unmet `run_on_assertion` is a skip with a message, not a failure.
  EXPECT_EQ(entry(outcome, "gated").at("message"), "skipped: condition not met");
  EXPECT_FALSE(entry(outcome, "gated").contains("error"));
  // When the kind itself fails, error_message fills only the message, and the error keeps the text
  // of the real cause.
  EXPECT_EQ(entry(outcome, "kind_failed").at("message"), "em");
  EXPECT_EQ(entry(outcome, "kind_failed").at("error"),
            "Unable to find action data: a|nothing|");
  // The value v is null where the test asks for non-null, so the assertion fails and its text
  // fills both error and message.
  const auto& asserted = entry(outcome, "asserted");
  EXPECT_EQ(asserted.at("error"), "bad");
  EXPECT_EQ(asserted.at("message"), "bad");
  EXPECT_EQ(asserted.at("errors").as_array().size(), 1u);
  // The failed assertion is on the last action, so its http_code_on_error becomes the status of
  // the run in place of 500.
  EXPECT_EQ(outcome.status, 422);
}

}  // namespace
}  // namespace corvane::runners
