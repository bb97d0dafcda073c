// The stored form of suspended runs: the readers' exact messages over the object and array forms,
// and the writers' member order and presence.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "records/deferred_run.hpp"
#include "records/input_data.hpp"

namespace corvane::records {
namespace {

constexpr std::string_view kRequired =
    R"("run_uuid":"r","org_uuid":"o","environment":"production","config_name":"c",)"
    R"("interface_name":"i","resume_in_secs":30,"input":{},"actions":[])";

std::string run_object(std::string_view extra = {}) {
  return "{" + std::string(kRequired) + std::string(extra) + "}";
}

// "ok" or the reader's message.
std::string read_run(const std::string& text) {
  auto run = deserialize_deferred_run_from_value(boost::json::parse(text));
  return run ? "ok" : run.error();
}
std::string read_action(const std::string& text) {
  auto action = deserialize_deferred_action_from_value(boost::json::parse(text));
  return action ? "ok" : action.error();
}
std::string read_input(const std::string& text) {
  auto input = deserialize_input_data_from_value(boost::json::parse(text));
  return input ? "ok" : input.error();
}

TEST(DeferredRunReader, MessagesOfBothForms) {
  const std::pair<std::string, std::string> cases[] = {
      {run_object(), "ok"},
      {run_object(R"(,"unknown":[1,2])"), "ok"},
      {R"({"run_uuid":"r"})", "missing field `org_uuid`"},
      {R"({"Run_uuid":"r","org_uuid":"o","environment":"e","config_name":"c",)"
       R"("interface_name":"i","resume_in_secs":1,"input":1,"actions":[]})",
       "missing field `run_uuid`"},
      {R"({"run_uuid":"r","org_uuid":"o","environment":"e","config_name":"c",)"
       R"("interface_name":"i","resume_in_secs":1,"actions":[]})",
       "missing field `input`"},
      {run_object(R"(,"actions":{})"), "invalid type: map, expected a sequence"},
      {run_object(R"(,"actions":[5])"), "invalid type: integer `5`, expected struct DeferredAction"},
      {R"({"run_uuid":null})", "invalid type: null, expected a string"},
      {run_object(R"(,"resume_in_secs":30.5)"), "invalid type: floating point `30.5`, expected u64"},
      {run_object(R"(,"resume_in_secs":30.0)"), "invalid type: floating point `30.0`, expected u64"},
      {run_object(R"(,"resume_in_secs":-1)"), "invalid value: integer `-1`, expected u64"},
      {R"(["a","b","c","d"])", "invalid length 5, expected struct DeferredRun with 12 elements"},
      {R"(["a","b","c","d",null,"i",1,null,null,null,{}])",
       "invalid length 11, expected struct DeferredRun with 12 elements"},
      {R"(["a","b","c","d",null,"i",1,null,null,null,{},[]])", "ok"},
      {R"(["a","b","c","d",null,"i",1,null,null,null,{},[],0])",
       "invalid length 13, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct DeferredRun"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_run(text), expected) << text;
}

TEST(DeferredRunReader, AbsentAndNullMembers) {
  auto run = deserialize_deferred_run_from_value(boost::json::parse(run_object()));
  ASSERT_TRUE(run) << run.error();
  EXPECT_FALSE(run->config_uuid || run->callback_token || run->callback_payload ||
               run->callback_action);
  auto with_nulls = deserialize_deferred_run_from_value(boost::json::parse(
      run_object(R"(,"callback_payload":null,"input":null,"callback_token":null)")));
  ASSERT_TRUE(with_nulls) << with_nulls.error();
  EXPECT_FALSE(with_nulls->callback_payload);  // a stored null is never a JSON null payload
  EXPECT_TRUE(with_nulls->input.is_null());    // while the input keeps its null
  EXPECT_FALSE(with_nulls->callback_token);
}

TEST(DeferredActionReader, MessagesAndDefaults) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"index":0,"name":"a","completed":true,"skipped":false,"data":null})", "ok"},
      {R"({"index":0,"name":"a","completed":true,"skipped":false})", "missing field `data`"},
      {R"({"index":-1,"name":"a","completed":true,"skipped":false,"data":1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"index":0,"name":"a","completed":1,"skipped":false,"data":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"index":0,"name":"a","completed":true,"skipped":false,"data":1,"http_code":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"index":0,"name":"a","completed":true,"skipped":false,"data":1,)"
       R"("attempts":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"index":0,"name":"a","completed":true,"skipped":false,"data":1,"attempts":null})",
       "invalid type: null, expected i32"},
      {R"({"index":0,"name":"a","completed":true,"skipped":false,"data":1,"errors":["x",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"([0,"a",true,false,null])", "ok"},
      {R"([0,"a",true,false])", "invalid length 4, expected struct DeferredAction with 9 elements"},
      {R"([0,"a",true,false,null,null,null,null,0,1])",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_action(text), expected) << text;

  auto short_form = deserialize_deferred_action_from_value(boost::json::parse(R"([0,"a",true,false,null])"));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(short_form->index.value, 0u);
  EXPECT_TRUE(short_form->completed);
  EXPECT_TRUE(short_form->data.is_null());
  EXPECT_EQ(short_form->attempts, 0);
  auto null_code = deserialize_deferred_action_from_value(boost::json::parse(
      R"({"index":3,"name":"a","completed":false,"skipped":false,"data":1,"http_code":null})"));
  ASSERT_TRUE(null_code);
  EXPECT_FALSE(null_code->http_code);
}

TEST(DeferredRunWriter, FieldOrderAndPresence) {
  DeferredRun run;
  run.run_uuid = "r";
  run.org_uuid = "o";
  run.environment = "e";
  run.config_name = "c";
  run.interface_name = "i";
  run.resume_in_secs = 90;
  run.callback_action = "wait";
  run.input = boost::json::object{{"method", nullptr}};
  DeferredAction action;
  action.index = config::Usize{2};
  action.name = "wait";
  action.completed = true;
  action.data = boost::json::object{{"waiting_for_callback", true}};
  action.http_code = 200;
  run.actions.push_back(action);
  const std::string text = json::to_text(serialize_deferred_run(run));
  EXPECT_EQ(text,
            R"({"run_uuid":"r","org_uuid":"o","environment":"e","config_name":"c",)"
            R"("interface_name":"i","resume_in_secs":90,"callback_action":"wait",)"
            R"("input":{"method":null},"actions":[{"index":2,"name":"wait","completed":true,)"
            R"("skipped":false,"data":{"waiting_for_callback":true},"http_code":200,"attempts":0}]})");
  auto back = deserialize_deferred_run_from_value(boost::json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, run);
}

TEST(InputDataReader, MessagesOfBothForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "ok"},
      {"[null,null,null,null,null,null,null,null]", "ok"},
      {R"({"Body":1})",
       "unknown field `Body`, expected one of `body`, `params`, `headers`, `method`, `path`, "
       "`raw_body`, `ip`, `test`"},
      {"[null,null,null,null,null,null,null]",
       "invalid length 7, expected struct InputData with 8 elements"},
      {"[null,null,null,null,null,null,null,null,null]",
       "invalid length 9, expected fewer elements in array"},
      {R"({"ip":{}})", "missing field `client`"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct InputData"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_input(text), expected) << text;
}

TEST(InputDataRecord, NullsAreAbsentAndTheRunInputRoundTrips) {
  auto input = deserialize_input_data_from_value(
      boost::json::parse(R"({"body":null,"test":null,"ip":null,"params":5})"));
  ASSERT_TRUE(input) << input.error();
  EXPECT_FALSE(input->body || input->test || input->ip);
  EXPECT_EQ(json::to_text(*input->params), "5");

  templates::InputData run;
  run.body = boost::json::parse(R"({"n":1})");
  run.path = "/x";
  run.ip = templates::ClientIp{"1.2.3.4", "1.2.3.4", {"1.2.3.4"}, std::nullopt, "DE", 3320};
  const auto stored = serialize_input_data(input_record(run));
  EXPECT_EQ(json::to_text(stored),
            R"({"body":{"n":1},"method":null,"path":"/x","ip":{"client":"1.2.3.4",)"
            R"("socket":"1.2.3.4","forwarded_chain":["1.2.3.4"],"real_ip":null,"country":"DE",)"
            R"("asn":3320},"test":null})");
  auto back = deserialize_input_data_from_value(stored);
  ASSERT_TRUE(back) << back.error();
  auto again = run_input(std::move(*back));
  EXPECT_EQ(again.body, run.body);
  EXPECT_EQ(again.path, run.path);
  ASSERT_TRUE(again.ip);
  EXPECT_EQ(again.ip->country, "DE");
  EXPECT_EQ(again.ip->asn, 3320u);
  EXPECT_FALSE(again.method);
}

// The stored input names whom the run is for: a client's run keeps an `ip` (one naming no address
// when the client's was unknown), the node's own run none, and each comes back as it went.
TEST(InputDataRecord, TheCallerComesBackFromTheStoredForm) {
  using enum templates::RunCaller;
  struct Case {
    const char* label;
    templates::RunCaller caller;
    std::optional<templates::ClientIp> ip;
    const char* stored;
  };
  const Case cases[] = {
      {"a client", Client, templates::ClientIp{"1.2.3.4", "1.2.3.4", {}, std::nullopt, {}, {}},
       R"({"method":null,"ip":{"client":"1.2.3.4","socket":"1.2.3.4","forwarded_chain":[],)"
       R"("real_ip":null},"test":null})"},
      {"a client of unknown address", Client, std::nullopt,
       R"({"method":null,"ip":{"client":"","socket":"","forwarded_chain":[],"real_ip":null},)"
       R"("test":null})"},
      {"the node's own run", Node, std::nullopt, R"({"method":null,"test":null})"},
  };
  for (const auto& c : cases) {
    templates::InputData run;
    run.caller = c.caller;
    run.ip = c.ip;
    const auto stored = serialize_input_data(input_record(run));
    EXPECT_EQ(json::to_text(stored), c.stored) << c.label;
    auto back = deserialize_input_data_from_value(stored);
    ASSERT_TRUE(back) << back.error();
    const auto again = run_input(std::move(*back));
    EXPECT_EQ(again.caller, c.caller) << c.label;
    EXPECT_EQ(again.ip.has_value(), c.caller == Client) << c.label;
  }
}

}  // namespace
}  // namespace corvane::records
