// The lookup action over whole runs: items, their answers in finishing order, failures, time
// limits, the partitioned answer, the messages of a lookup without a list, inherited members and
// the concurrency bound.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "deferred/lookup.hpp"
#include "support.hpp"

namespace corvane::deferred {
namespace {

using testing::LogLines;
using testing::StandInKind;

// What a test reads of one action. An action without data leaves `data` a JSON null, and one
// without an error leaves `error` empty, so a test can tell an empty list from no answer.
struct Outcome {
  boost::json::value data;             // the lookup action's data
  std::optional<std::string> error;    // its error
};

// Runs interface "main" with the given actions (and the configuration's other members, `root`,
// such as `"network":{...},`) on `input`, and reads the action `name` back.
Outcome run_main(std::string_view actions, std::shared_ptr<const runners::RunServices> services,
                 std::string_view name = "PollAll", std::string organization = {},
                 templates::InputData input = {}, std::string_view root = {}) {
  // `root` is pasted in straight before "interfaces", so a text that isn't empty must end with its
  // own comma.
  auto config = testing::config_from(R"({"name":"cfg",)" + std::string(root) +
                                     R"("interfaces":{"main":{"actions":)" +
                                     std::string(actions) + "}}}");
  runners::RunRequest request;
  request.interface_name = "main";
  request.config = config;
  request.organization_uuid = std::move(organization);
  request.input = std::move(input);
  auto result = core::block_on(testing::runtime(),
                               runners::run_interface(std::move(request), std::move(services)));
  // Actions are found by name in the run's data, and `at` throws when the name has no entry, so a
  // misspelt `name` fails the test instead of giving an empty Outcome.
  const auto& entry = result.data.at("data").at(name).as_object();
  Outcome out;
  if (const auto* data = entry.if_contains("data")) out.data = *data;
  if (const auto* error = entry.if_contains("error")) out.error = std::string(error->as_string());
  return out;
}

// The answers of the stand-in kind ("call") in a flat lookup answer, in its order.
std::string call_answers(const boost::json::value& flat) {
  // The nested action must be named "call" for this to find it. An error takes the place of the
  // data: a failed item followed by item 3 reads ["failed on purpose",{"id":3}]. The order is kept
  // because several tests check the finishing order through it.
  boost::json::array out;
  for (const auto& item : flat.as_array()) {
    const auto& call = item.at("data").at("call").as_object();
    out.push_back(call.contains("error") ? call.at("error") : call.at("data"));
  }
  return json::to_text(out);
}

// Builds two actions: `Members` puts out the items, and `PollAll` runs the nested actions over
// them. `run_when_succeeded` makes the lookup wait, as actions otherwise run concurrently.
// `settings` lands right after the nested list, so it has to start with a comma, as in
// `,"item_timeout":50`.
std::string lookup_over(std::string_view items, std::string_view settings = {},
                        std::string_view nested = R"([{"name":"call","database":"x"}])") {
  return R"([{"name":"Members","json_output":)" + std::string(items) +
         R"(},{"name":"PollAll","lookup":"a|Members|","run_when_succeeded":["Members"],)" +
         R"("actions":)" + std::string(nested) + std::string(settings) + "}]";
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override { LogLines::get().clear(); }
  std::shared_ptr<StandInKind> kind_ = std::make_shared<StandInKind>();
  std::shared_ptr<runners::RunServices> services_ = testing::services_with(kind_);
};

// An empty list is a success in both answer shapes, and the partitioned one still carries both of
// its members. The call count shows that no nested action ran.
TEST_F(Lookup, EmptyListAnswersWithoutRunning) {
  EXPECT_EQ(json::to_text(run_main(lookup_over("[]"), services_).data), "[]");
  EXPECT_EQ(json::to_text(run_main(lookup_over("[]", R"(,"lookup_partition":true)"), services_).data),
            R"({"succeeded":[],"failed":[]})");
  EXPECT_EQ(kind_->calls, 0);
}

TEST_F(Lookup, FlatAnswerKeepsFailedItemsInFinishingOrder) {
  // The default concurrency of 10 lets all three items run together. Item 1 sleeps 60 ms and so
  // ends last, though it stands first in the list; items 2 and 3 end at once. One failure among
  // them does not fail the lookup.
  auto out = run_main(lookup_over(R"([{"id":1,"sleep_ms":60},{"id":2,"status":500},{"id":3}])"),
                      services_, "PollAll", "org-7");
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(call_answers(out.data),
            R"(["failed on purpose",{"id":3},{"id":1,"sleep_ms":60}])");
  EXPECT_EQ(LogLines::get().count(
                "lookup item failed (included in results; use lookup_partition to separate)"),
            1u);
  // Item runs belong to the calling run's organisation.
  EXPECT_EQ(kind_->organizations, (std::vector<std::string>(3, "org-7")));
}

// The flat answer turns into an error when at least one item finished and all that finished had
// failed. The three runs below give three failures, one failure beside a timeout, and two
// timeouts.
TEST_F(Lookup, FlatAnswerFailsWhenEveryFinishedItemFailed) {
  auto all = run_main(lookup_over(R"([{"status":500},{"status":500},{"status":500}])"), services_);
  EXPECT_EQ(all.error,
            "lookup 'PollAll': all 3 item(s) failed \u2014 see the per-item errors above, or set "
            "`lookup_partition: true` to capture them in the output");
  // A timed-out item is not a finished one.
  auto one = run_main(
      lookup_over(R"([{"sleep_ms":5000},{"status":500}])", R"(,"item_timeout":50)"), services_);
  EXPECT_EQ(one.error,
            "lookup 'PollAll': all 1 item(s) failed \u2014 see the per-item errors above, or set "
            "`lookup_partition: true` to capture them in the output");
  // With no finished item there is nothing to call failed, so the answer is an empty list without
  // an error.
  auto none = run_main(lookup_over(R"([{"sleep_ms":5000},{"sleep_ms":5000}])",
                                   R"(,"item_timeout":"50ms")"),
                       services_);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(json::to_text(none.data), "[]");
  // The log is not cleared between the runs of this test: one timeout comes from the second run
  // and two from the third.
  EXPECT_EQ(LogLines::get().count(
                "lookup item timed out and was dropped (use lookup_partition to capture)"),
            3u);
}

TEST_F(Lookup, PartitionedAnswerSeparatesFailuresAndTimeouts) {
  // The limit of 150 ms stops the 5000 ms sleeper, while the 502 fails at once. That puts the 502
  // first and the timeout second in `failed`, which the index checks below rely on.
  auto out = run_main(lookup_over(R"([{"status":502},{"sleep_ms":5000},{"id":7}])",
                                  R"(,"lookup_partition":true,"item_timeout":150)"),
                      services_);
  ASSERT_FALSE(out.error) << *out.error;
  const auto& failed = out.data.at("failed").as_array();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(json::to_text(failed[0].at("item")), R"({"status":502})");
  EXPECT_EQ(failed[0].at("http_code"), 502);
  EXPECT_TRUE(failed[0].at("data").is_object());
  // A timed-out item has no result, so its entry holds just the item and the error, without `data`
  // or `http_code`.
  EXPECT_EQ(json::to_text(failed[1]), R"({"item":{"sleep_ms":5000},"error":"item timeout"})");
  ASSERT_EQ(out.data.at("succeeded").as_array().size(), 1u);
  EXPECT_EQ(out.data.at("succeeded").at(0).at("data").at("call").at("data"),
            boost::json::parse(R"({"id":7})"));
  // The closing quote in the search text matters: it keeps the longer messages of the flat answer,
  // which begin with the same words, from matching.
  EXPECT_EQ(LogLines::get().count(R"("message":"lookup item failed")"), 1u);
  EXPECT_EQ(LogLines::get().count(R"("message":"lookup item timed out")"), 1u);

  // A run that answers without an error status but reports an action's error still failed; it
  // has no status to show.
  auto reported = run_main(
      lookup_over(R"([{"status":500}])", R"(,"lookup_partition":true)",
                  R"([{"name":"call","database":"x"},{"name":"after","json_output":1}])"),
      services_);
  ASSERT_EQ(reported.data.at("failed").as_array().size(), 1u);
  EXPECT_TRUE(reported.data.at("failed").at(0).at("http_code").is_null());
}

TEST(LookupResult, ReportsError) {
  // The check looks for `error` or `errors` inside the entry of each action, not at the top level.
  // Null and an empty `errors` list do not count, but another value does, even 0. One reporting
  // action is enough, as the case with "call" and "other" shows.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"call":{"error":"x"}})", true},
      {R"({"call":{"errors":["x"]}})", true},
      {R"({"call":{"errors":[]}})", false},
      {R"({"call":{"error":null}})", false},
      {R"({"call":{"errors":null},"other":{"error":0}})", true},
      {R"({"error":"top level"})", false},
      {R"([{"error":"x"}])", false},
      {R"("error")", false},
  };
  for (const auto& [data, failed] : cases) {
    EXPECT_EQ(result_reports_error(boost::json::parse(data)), failed) << data;
  }
}

TEST_F(Lookup, ListlessLookupMessages) {
  // The nested list can stay empty in these cases, since the lookup fails before an item could
  // run. The hint names the action between the bars.
  auto object = run_main(R"([{"name":"Members","json_output":{"a":1}},
      {"name":"PollAll","lookup":"a|Members|","run_when_succeeded":["Members"],"actions":[]}])",
                         services_);
  EXPECT_EQ(object.error,
            "lookup::a|Members|: array data not received \u2014 `Members` produced no array (it "
            "may have failed or been skipped)");
  // Here the reference has a path. The message quotes it whole after "lookup::", but the hint
  // names just the action, `Members`, without "::items".
  auto path = run_main(R"([{"name":"Members","json_output":{"items":{"a":1}}},
      {"name":"PollAll","lookup":"a|Members::items|","run_when_succeeded":["Members"],
       "actions":[]}])",
                       services_);
  EXPECT_EQ(path.error,
            "lookup::a|Members::items|: array data not received \u2014 `Members` produced no array "
            "(it may have failed or been skipped)");
  // Without the closing bar the text names no action, so the message gives no hint.
  auto open = run_main(R"([{"name":"Members","json_output":"text"},
      {"name":"PollAll","lookup":"a|Members","run_when_succeeded":["Members"],"actions":[]}])",
                       services_);
  EXPECT_EQ(open.error, "lookup::a|Members: array data not received");
  // A text without a marker resolves to itself, a text: no array, and no action to name.
  auto unresolved = run_main(R"([{"name":"PollAll","lookup":"just text","actions":[]}])", services_);
  EXPECT_EQ(unresolved.error, "lookup::just text: array data not received");
  // An error in resolving the reference is passed on behind the lookup's own prefix, in place of
  // the message about a missing array.
  auto failing = run_main(R"([{"name":"PollAll","lookup":"a|x -> nosuchfilter|","actions":[]}])",
                          services_);
  EXPECT_EQ(failing.error,
            "lookup::a|x -> nosuchfilter|: Failed to parse interpolation: Unknown filter: "
            "nosuchfilter");
  // Neither action waits for the other and `Members` stands second, so its data is not there yet.
  // This gets a message of its own, which tells the user how to order the two.
  auto after = run_main(R"([{"name":"PollAll","lookup":"a|Members|","actions":[]},
      {"name":"Members","json_output":[1]}])",
                        services_);
  EXPECT_EQ(after.error,
            "lookup::a|Members|: `Members` has not produced data yet because it is declared AFTER "
            "this action, and actions run concurrently unless ordered. Move `Members` above this "
            "action, or add `run_when_succeeded: [Members]` to it.");
}

TEST_F(Lookup, InheritedMembersJoinObjectItems) {
  // `PollAll` must wait for `Key` as well as `Members`, because the inherited members refer to
  // both runs' results through `Key`. The item's own "old" value is there to show that an
  // inherited member replaces it, and "plain" that an item which is no object passes through
  // unchanged.
  auto out = run_main(R"([{"name":"Key","json_output":"new"},
      {"name":"Members","json_output":[{"id":1,"api_key":"old"},"plain"]},
      {"name":"PollAll","lookup":"a|Members|","run_when_succeeded":["Members","Key"],
       "lookup_inherit":{"api_key":"a|Key|","auth":"Bearer a|Key|","bad":"a|Key -> nosuch|"},
       "actions":[{"name":"call","database":"x"}]}])",
                      services_);
  ASSERT_FALSE(out.error) << *out.error;
  auto answers = call_answers(out.data);
  // References inside a longer text resolve too; one that fails keeps its text.
  boost::json::value first;
  // The two items run concurrently and may finish in either order, so the object is searched for
  // by its kind, not by its place.
  const auto all = boost::json::parse(answers);
  for (const auto& answer : all.as_array()) {
    if (answer.is_object()) first = answer;
  }
  EXPECT_EQ(first.at("id"), 1) << answers;
  EXPECT_EQ(first.at("api_key"), "new") << answers;
  EXPECT_EQ(first.at("auth"), "Bearer new") << answers;
  EXPECT_EQ(first.at("bad"), "a|Key -> nosuch|") << answers;
  EXPECT_NE(answers.find(R"("plain")"), std::string::npos) << answers;
  // The key joins the action's name and the item's index, with "unknown" standing in when there is
  // no name.
  EXPECT_EQ(lookup_item_key(std::nullopt, 0), "cx.lookup.unknown.0");
  EXPECT_EQ(lookup_item_key("PollAll", 12), "cx.lookup.PollAll.12");
}

TEST_F(Lookup, NestedActionsReadTheItemAndTheCallingRun) {
  // Inside an item run `body` is the item, while `Members` still resolves to the calling run's
  // data: the first item gives id 1 and count 2, the length of the whole list. A concurrency of 1
  // fixes the finishing order, so the texts can be compared exactly.
  auto out = run_main(R"([{"name":"Members","json_output":[{"id":1},{"id":2}]},
      {"name":"PollAll","lookup":"a|Members|","run_when_succeeded":["Members"],"lookup_concurrency":1,
       "actions":[{"name":"call","json_output":{"id":"a|body::id|","count":"a|Members::jq::length|"}}]}])",
                      services_);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(call_answers(out.data), R"([{"id":1,"count":2},{"id":2,"count":2}])");
}

// Item runs are for the calling run's caller: under a configuration-wide allow list the items of
// an allowed client's run and of the node's own run go on as the run itself does.
TEST_F(Lookup, ItemRunsAreForTheCallersOfTheirRun) {
  // The trailing comma is needed where run_main pastes this text in.
  const std::string_view allowing = R"("network":{"ip":{"allow":["9.9.9.9"]}},)";
  templates::InputData allowed;
  allowed.ip = templates::ClientIp{"9.9.9.9", "9.9.9.9", {}, std::nullopt, {}, {}};
  // This input has no address that could match the allow list; it is marked by its caller alone.
  templates::InputData node;
  node.caller = templates::RunCaller::Node;
  for (const auto& [label, input] : {std::pair{"an allowed client", allowed},
                                     std::pair{"the node's own run", node}}) {
    auto out = run_main(lookup_over(R"([{"id":1},{"id":2}])"), services_, "PollAll", {}, input,
                        allowing);
    ASSERT_FALSE(out.error) << label << ": " << *out.error;
    // The items may finish in either order, and both orders give a text of 19 characters, so the
    // lengths are compared.
    EXPECT_EQ(call_answers(out.data).size(), std::string(R"([{"id":1},{"id":2}])").size())
        << label << ": " << call_answers(out.data);
  }
  // Two items for each of the two callers; a refused item run would leave the count short.
  EXPECT_EQ(kind_->calls, 4);
}

TEST_F(Lookup, ConcurrencyBoundsTheRunsInProgress) {
  auto out = run_main(lookup_over(R"([{"sleep_ms":30},{"sleep_ms":30},{"sleep_ms":30},
                                      {"sleep_ms":30},{"sleep_ms":30}])",
                                  R"(,"lookup_concurrency":2)"),
                      services_);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.data.as_array().size(), 5u);
  // Equality checks both sides: no more than two runs were in progress at once, and two really did
  // overlap. The 30 ms sleeps give them time to.
  EXPECT_EQ(kind_->most, 2);
}

TEST(LookupLimits, SettingsAndDefaults) {
  // `managed` affects just the concurrency here: 80 is kept without it and cut to 50 with it.
  auto limits = [](std::string_view json, bool managed = false) {
    return lookup_limits(runners::testing::read_json<config::Action>(json), managed);
  };
  using std::chrono::milliseconds;
  EXPECT_EQ(limits("{}").concurrency, 10u);
  EXPECT_EQ(limits("{}", true).concurrency, 10u);
  EXPECT_EQ(limits(R"({"lookup_concurrency":80})").concurrency, 80u);
  EXPECT_EQ(limits(R"({"lookup_concurrency":80})", true).concurrency, 50u);
  // Zero is raised to 1, as a lookup allowed no runs at all could not get through its items.
  EXPECT_EQ(limits(R"({"lookup_concurrency":0})").concurrency, 1u);
  EXPECT_EQ(limits(R"({"item_timeout":"30s"})").item, milliseconds(30000));
  EXPECT_EQ(limits(R"({"item_timeout":30000})").item, milliseconds(30000));
  // A number with a fraction part is not taken as milliseconds, even when it is whole in value. It
  // falls back to the default of 45 seconds, as a negative one does.
  EXPECT_EQ(limits(R"({"item_timeout":30000.0})").item, milliseconds(45000));
  EXPECT_EQ(limits(R"({"item_timeout":-1})").item, milliseconds(45000));
  EXPECT_EQ(limits("{}").item, milliseconds(45000));
  // Unlike the item limit, the total has no default: an unreadable text leaves the lookup without
  // one, just as a missing setting does.
  EXPECT_FALSE(limits(R"({"timeout":"soon"})").total);
  EXPECT_FALSE(limits("{}").total);
  // The pair is seconds and nanoseconds, so 100 ms is 0 and 100'000'000.
  EXPECT_EQ(limits(R"({"timeout":100})").total, (TextDuration{0, 100'000'000}));
}

// The total limit is the action's own time limit: when it runs out, the item runs in progress
// are dropped where they stand, those not started never start, and the action fails with the
// lookup's message, its WARN event once, and the time it took.
TEST_F(Lookup, TotalTimeoutDropsEverything) {
  // The same limit as a number and as a text with spaces around it; both must be reported as
  // "150ms".
  for (const char* timeout : {"150", R"(" 150ms ")"}) {
    LogLines::get().clear();
    kind_ = std::make_shared<StandInKind>();
    services_ = testing::services_with(kind_);
    auto config = testing::config_from(
        R"({"name":"cfg","interfaces":{"main":{"actions":)" +
        lookup_over(R"([{"id":1},{"sleep_ms":5000},{"id":3}])",
                    std::string(R"(,"lookup_concurrency":1,"timeout":)") + timeout) +
        "}}}");
    runners::RunRequest request;
    request.interface_name = "main";
    request.config = config;
    // The run is started directly because `time.ms` is checked below, and run_main does not hand
    // that member back.
    auto result = core::block_on(testing::runtime(), runners::run_interface(std::move(request),
                                                                            services_));
    const auto& entry = result.data.at("data").at("PollAll").as_object();
    EXPECT_EQ(entry.at("error"), "lookup::PollAll: total timeout of 150ms exceeded") << timeout;
    EXPECT_GE(entry.at("time.ms").to_number<std::int64_t>(), 150) << timeout;
    // With a concurrency of 1 the first item finishes, the second starts its 5000 ms sleep, and
    // the limit ends the lookup there. A call is counted when it starts, which makes two.
    EXPECT_EQ(kind_->calls, 2) << timeout;      // the third item never started
    EXPECT_EQ(kind_->in_flight, 0) << timeout;  // the second was dropped where it stood
    auto events = LogLines::get().matching("lookup total timeout exceeded");
    ASSERT_EQ(events.size(), 1u) << timeout;
    EXPECT_NE(events[0].find(R"("timeout":"150ms")"), std::string::npos) << events[0];
  }
}

}  // namespace
}  // namespace corvane::deferred
