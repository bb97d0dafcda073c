// The reply of a run: action responses, the envelope's members and hiding switches, and the
// status rules of a failed run.

#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "runners/envelope.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::State;

// Checks how finished action records become the reply of a run, without running any action. The
// tests build records by hand, set their outcome and pass them to build_response_envelope, which
// yields an envelope, a body, a status and headers, or to error_status_code, which yields the
// status of a failed run or none. Helpers give the records fixed times or states, so the expected
// JSON and codes can be written out literally.
ActionRun timed(ActionRun r) {
  // Both pairs are seconds and nanoseconds: 1 s and 500,000,000 ns show as time.ms 1500, 2 s and
  // 3,000,000 ns as time.start.ms 2003.
  r.duration = {1, 500'000'000};
  r.started_at = {2, 3'000'000};
  return r;
}

// Passes no responding action, so the reply is the envelope itself and not a body.
std::string envelope_text(RecordList records,
                          std::optional<config::InterfaceResponse> response = std::nullopt) {
  auto reply = build_response_envelope(std::move(records), response, std::nullopt, std::nullopt);
  return json::to_text(reply.envelope);
}

TEST(ResponseEnvelope, MembersInOrderAndHidingSwitches) {
  auto failed = timed(testing::record(0, "a"));
  failed.completed = true;
  failed.errors = std::vector<std::string>{"e1"};
  failed.error = "bad";
  failed.set_data(boost::json::parse(R"({"x":1})"));
  failed.message = "an error occurred";
  auto unnamed = timed(testing::record(1, "cx.action.1"));
  unnamed.completed = true;
  auto hidden = timed(testing::record(
      2, "h", R"({"hide_errors":true,"hide_metrics":true,"hide_data_on_success":true})"));
  hidden.completed = true;
  // The text comparison also fixes the member order, which does not follow the order in which the
  // fields were set above. Null data is shown unless a switch hides it. All that "h" could show is
  // hidden, so its name does not appear at all.
  EXPECT_EQ(envelope_text({failed, unnamed, hidden}),
            R"({"a":{"errors":["e1"],"error":"bad","time.ms":1500,"time.start.ms":2003,)"
            R"("data":{"x":1},"message":"an error occurred"},)"
            R"("cx.action.1":{"time.ms":1500,"time.start.ms":2003,"data":null}})");
}

TEST(ResponseEnvelope, DataRules) {
  struct Case {
    const char* action;
    const char* data;
    bool fails;
    bool shown;
  };
  // Each row gives the action's switch, its data, whether it fails and whether "data" must be
  // present. Only an empty array, an empty object and null count as empty; an empty string and 0
  // are values and stay visible. The error and success switches hide data only for their own
  // outcome.
  const std::vector<Case> cases = {
      {R"({"hide_data_on_empty":true})", R"("")", false, true},
      {R"({"hide_data_on_empty":true})", "0", false, true},
      {R"({"hide_data_on_empty":true})", "[]", false, false},
      {R"({"hide_data_on_empty":true})", "{}", false, false},
      {R"({"hide_data_on_empty":true})", "null", false, false},
      {R"({"hide_data_on_error":true})", "1", true, false},
      {R"({"hide_data_on_error":true})", "1", false, true},
      {R"({"hide_data_on_success":true})", "1", false, false},
      {R"({"hide_data_on_success":true})", "1", true, true},
  };
  for (const auto& c : cases) {
    auto r = testing::record(0, "a", c.action);
    r.completed = true;
    r.set_data(boost::json::parse(c.data));
    // A non-empty error list is enough to make the record a failed one.
    if (c.fails) r.errors = std::vector<std::string>{"x"};
    auto reply = build_response_envelope({r}, std::nullopt, std::nullopt, std::nullopt);
    const auto& entry = reply.envelope.as_object().at("a").as_object();
    EXPECT_EQ(entry.contains("data"), c.shown) << c.action << " " << c.data;
  }
}

// Records of one name are merged member by member: the later data 2 replaces 1, while "m1" stays
// because the second record has no message. Times are hidden to keep the expected text short.
TEST(ResponseEnvelope, SameNameSharesOneEntry) {
  auto first = testing::record(0, "a", R"({"hide_metrics":true})");
  first.set_data(1);
  first.message = "m1";
  auto second = testing::record(1, "a", R"({"hide_metrics":true})");
  second.set_data(2);
  EXPECT_EQ(envelope_text({first, second}), R"({"a":{"data":2,"message":"m1"}})");
}

TEST(ResponseEnvelope, ActionResponsesAnswerBeforeTheEnvelope) {
  auto responder = testing::record(0, "a", R"({"response_on_error":{"body":"oops"}})");
  responder.errors = std::vector<std::string>{"x"};
  auto response = testing::read_json<config::InterfaceResponse>(
      R"({"custom_body":"custom","headers":{"x-a":"1"}})");
  // The third argument is the failed action that answers, the fourth the successful one. Either
  // takes precedence over the interface's custom_body, and the interface's headers are then left
  // out as well.
  auto reply = build_response_envelope({responder}, response, responder, std::nullopt);
  EXPECT_TRUE(reply.envelope.is_null());
  // The response_on_error block names no status, so 500 is used; a success answer without one
  // leaves the status unset, as checked below.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "oops");
  EXPECT_FALSE(reply.headers.has_value());

  auto ok = testing::record(0, "a", R"({"response_on_success":{"body":"fine"}})");
  reply = build_response_envelope({ok}, response, std::nullopt, ok);
  EXPECT_EQ(reply.status, std::nullopt);
  EXPECT_EQ(reply.body, "fine");

  // The record still has its response_on_success, but it is not passed as the responder, so the
  // interface's custom_body and headers apply.
  reply = build_response_envelope({ok}, response, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.body, "custom");
  EXPECT_EQ(json::to_text(boost::json::value(*reply.headers)), R"({"x-a":"1"})");
}

// One row of the status table; an empty status means that the run has not failed and gets no error
// code.
struct StatusCase {
  const char* label;
  const char* response;  // empty: no response block
  std::vector<ActionRun> records;
  std::optional<std::uint16_t> status;
};

// The code defaults to 200 even for a failed record, so a row gets an error code from a record
// only where it sets one or puts a status into the data.
ActionRun rec(std::uint64_t i, std::string name, State s, std::optional<std::uint16_t> code = 200,
              const char* data = "null") {
  auto r = testing::in_state(testing::record(i, std::move(name)), s);
  r.http_code = code;
  r.set_data(boost::json::parse(data));
  return r;
}

TEST(ErrorStatusCode, Table) {
  // Inheritance looks at the named actions, and the last match wins: with ["a","b"] failing as 502
  // and 503 the result is 503. A status in the data counts too, such as 429, but only as a number
  // in the error range: "500" as a string gives way to http_code_on_error 422, and 399 to the
  // fallback 418. Without a response block a record's code of 400 or more is taken even from a
  // successful action, hence 404 in that row.
  const std::vector<StatusCase> cases = {
      {"a failure handled by a later successful action: the run has not failed",
       R"({"http_code_on_error":422})", {rec(0, "a", State::Failed), rec(1, "b", State::Ok)},
       std::nullopt},
      {"a skipped last action: the run has not failed", R"({})",
       {rec(0, "a", State::Failed), rec(1, "b", State::Skipped)}, std::nullopt},
      {"last_action_with_error counts any failure", R"({"http_code_fallback_strategy":"last_action_with_error"})",
       {rec(0, "a", State::Failed), rec(1, "b", State::Skipped)}, 500},
      {"an unnamed failing last action takes the fallback", R"({"http_code_fallback":503})",
       {rec(0, "a", State::Ok), rec(1, "cx.action.1", State::Failed)}, 503},
      {"any_action falls back to 500", R"({"http_code_fallback_strategy":"any_action"})",
       {rec(0, "a", State::Failed), rec(1, "b", State::Ok)}, 500},
      {"any_action takes a failure's 502", R"({"http_code_fallback_strategy":"any_action"})",
       {rec(0, "a", State::Failed, 502), rec(1, "b", State::Ok)}, 502},
      {"no block: first code >= 400 of any record", "",
       {rec(0, "a", State::Ok, 404), rec(1, "b", State::Failed)}, 404},
      {"no block: last failed named action gives 500", "",
       {rec(0, "a", State::Ok), rec(1, "b", State::Failed)}, 500},
      {"no block: an unnamed failing action still fails the run", "",
       {rec(0, "a", State::Ok), rec(1, "cx.action.1", State::Failed)}, 500},
      {"inherit: later name wins", R"({"http_code_inherit_error":["a","b"]})",
       {rec(0, "a", State::Failed, 502), rec(1, "b", State::Failed, 503)}, 503},
      {"inherit: data status", R"({"http_code_inherit_error":["b"]})",
       {rec(0, "a", State::Ok), rec(1, "b", State::Failed, 200, R"({"status":429})")}, 429},
      {"inherit: nothing, on_error applies",
       R"({"http_code_inherit_error":["a","zz"],"http_code_on_error":422})",
       {rec(0, "a", State::Failed, 200, R"({"status":"500"})")}, 422},
      {"inherit: out-of-range data statuses are not taken",
       R"({"http_code_inherit_error":["a"],"http_code_fallback":418})",
       {rec(0, "a", State::Failed, 200, R"({"status":399})")}, 418},
      {"an empty error list is no failure", R"({"http_code_on_error":422})",
       {rec(0, "a", State::Ok), rec(1, "b", State::FailedEmptyList)}, std::nullopt},
      {"skipped failures are not failures", R"({"http_code_fallback_strategy":"any_action"})",
       {rec(0, "a", State::Skipped)}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<config::InterfaceResponse> response;
    // An empty text leaves the response unset, which is a different case from "{}": that is a
    // present block with its default settings.
    if (*c.response) response = testing::read_json<config::InterfaceResponse>(c.response);
    // The label is printed on a mismatch, because the rows share this one expectation.
    EXPECT_EQ(error_status_code(c.records, response), c.status) << c.label;
  }
}

}  // namespace
}  // namespace corvane::runners
