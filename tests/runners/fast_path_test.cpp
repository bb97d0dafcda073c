// The fast path against the action runner: every interface answers byte for byte the same with
// the fast path off, on, and with the borrowed-request evaluation on (times masked); a decline
// never repeats an outside effect; retry waits stay bounded; the switches, the compiled
// attribute steps and the finished body of the database tail.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "../http_client/fake_server.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "loading/load_config.hpp"
#include "plan/attribute_transforms.hpp"
#include "plan/exec_plan.hpp"
#include "runners/default_services.hpp"
#include "runners/fast_edit.hpp"
#include "runners/fast_reply.hpp"
#include "runners/fast_path.hpp"
#include "runners/fast_switches.hpp"
#include "runners/interface_run.hpp"
#include "runners/known_answer.hpp"
#include "runners/process_services.hpp"
#include "support.hpp"
#include "transforms/executor.hpp"
#include "support/log_lines.hpp"
#include "telemetry/batch_processor.hpp"
#include "telemetry/exporter.hpp"
#include "telemetry/provider.hpp"
#include "telemetry/trace.hpp"
#include "support/pg_service.hpp"

namespace corvane::runners {
namespace {

using http_client::testing::Connection;
using http_client::testing::FakeServer;
using http_client::testing::SeenRequest;
using testing::runtime;

std::shared_ptr<const config::IntegrationConfig> compiled_config(const std::string& json) {
  auto value = boost::json::parse(json);
  auto config = config::deserialize_integration_config_from_value(value);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
  plan::compile_exec_plan(config->interfaces);
  return std::make_shared<const config::IntegrationConfig>(std::move(*config));
}

enum class Mode { Off, Fast, Borrow };

struct Answer {
  std::optional<std::uint16_t> status;
  std::string headers;
  std::string body;
  bool finished = false;  // written as a finished body text
};

// The reply as the server writes it, with every time member masked and each UUID shown by its
// version alone.
std::string masked(std::string text) {
  static const std::regex times(R"re("(time\.ms|time\.start\.ms|duration_ms|[^"]*\.ms)":[0-9]+)re");
  static const std::regex uuids(
      R"re([0-9a-f]{8}-[0-9a-f]{4}-([0-9a-f])[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})re");
  return std::regex_replace(std::regex_replace(text, times, "\"$1\":0"), uuids, "uuid-v$1");
}

Answer answer(const std::shared_ptr<const config::IntegrationConfig>& config,
              const std::string& name, const std::shared_ptr<const RunServices>& services,
              Mode mode, const std::optional<std::string>& body) {
  set_fast_switch(FastSwitch::FastPath, mode == Mode::Fast);
  set_fast_switch(FastSwitch::Borrow, mode == Mode::Borrow);
  set_fast_switch(FastSwitch::OneQuery, mode != Mode::Off);
  RunRequest request;
  request.interface_name = name;
  request.config = config;
  request.accepts_finished_body = true;
  request.input.method = "POST";
  if (body) {
    if (mode == Mode::Borrow) {
      request.input.raw_body = *body;
      request.input.body_borrowed = true;
    } else {
      request.input.body = templates::request_body_value(*body);
      // The server keeps the raw text beside the parsed body for an interface that reads it.
      if (config::wants_raw_body(*config->interfaces.at(name))) request.input.raw_body = *body;
    }
  }
  auto result = core::block_on(runtime(), run_interface(std::move(request), services));
  set_fast_switch(FastSwitch::FastPath, false);
  set_fast_switch(FastSwitch::Borrow, false);
  set_fast_switch(FastSwitch::OneQuery, false);
  Answer out;
  out.status = result.http_code;
  out.headers = result.headers ? json::to_text(*result.headers) : "";
  out.body = masked(result.raw_body ? *result.raw_body : json::to_text(result.data));
  out.finished = result.raw_body.has_value();
  return out;
}

// The status of the last answer known() gave.
std::uint16_t known_status = 0;

// The answer known_answer gives for the interface and body, masked; nothing when it leaves the
// run to the runner.
std::optional<std::string> known(const std::shared_ptr<const config::IntegrationConfig>& config,
                                 const std::string& name, const RunServices& services,
                                 const std::optional<std::string>& body) {
  const auto& interface = *config->interfaces.at(name);
  std::optional<boost::json::value> value;
  if (body) value = templates::request_body_value(*body);
  const telemetry::SpanContext no_trace;
  auto op = known_answer(*config, interface, name, value ? &*value : nullptr,
                         std::chrono::system_clock::now(), no_trace, services, "");
  auto answer = core::block_on(runtime(), std::move(op));
  if (!answer) return std::nullopt;
  known_status = answer->first;
  return masked(answer->second);
}

// How many runs same_answer saw answered by known_answer.
int known_answers_seen = 0;

// Runs the interface in the three modes and expects one answer, which known_answer gives too
// where it answers at all; gives it.
Answer same_answer(const std::shared_ptr<const config::IntegrationConfig>& config,
                   const std::string& name, const std::shared_ptr<const RunServices>& services,
                   const std::optional<std::string>& body) {
  const Answer off = answer(config, name, services, Mode::Off, body);
  if (auto text = known(config, name, *services, body)) {
    ++known_answers_seen;
    EXPECT_EQ(known_status, off.status.value_or(200)) << name << " known answer, body "
                                                      << body.value_or("-");
    EXPECT_EQ(off.headers, "") << name << " known answer";
    EXPECT_EQ(*text, off.body) << name << " known answer, body " << body.value_or("-");
  }
  for (Mode mode : {Mode::Fast, Mode::Borrow}) {
    const Answer other = answer(config, name, services, mode, body);
    const char* label = mode == Mode::Fast ? "CX_FASTPATH" : "CX_FASTPATH_BORROW";
    EXPECT_EQ(other.status, off.status) << name << " " << label;
    EXPECT_EQ(other.headers, off.headers) << name << " " << label;
    EXPECT_EQ(other.body, off.body) << name << " " << label << " body " << body.value_or("-");
  }
  return off;
}

std::shared_ptr<RunServices> services() {
  install_process_services(RunMode::Server);
  return default_run_services(RunMode::Server);
}

TEST(FastPath, SwitchTexts) {
  struct Case {
    std::optional<std::string_view> value;
    bool fast;
    bool decode;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true}, {"1", true, true},     {"TRUE", true, true},
      {"true", true, true},        {" true", false, true}, {"yes", false, true},
      {"2", false, true},          {"0", false, false},   {"false", false, false},
      {"FALSE", false, false},      {"Off", false, false}, {"no", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fastpath_switch_on(c.value), c.fast) << c.value.value_or("<unset>");
    EXPECT_EQ(decode_bytes_on(c.value), c.decode) << c.value.value_or("<unset>");
  }
}

TEST(FastPath, CompiledStepsEditLikeTheExecutor) {
  auto step = [](std::string_view transform) {
    auto t = testing::read_json<config::Transform>(transform);
    auto compiled = plan::compile_attribute_transform(t);
    EXPECT_TRUE(compiled.has_value()) << transform;
    return *compiled;
  };
  struct Case {
    std::string transform;
    std::string before;
    std::string after;  // "" when the step does not apply
  };
  const std::vector<Case> cases = {
      // The members after one taken out keep their order; a new name goes to the end.
      {R"({"remove_attributes":["a"]})", R"({"a":1,"b":2,"c":3,"d":4})", R"({"b":2,"c":3,"d":4})"},
      {R"({"remove_attributes":["z"]})", R"({"a":1})", R"({"a":1})"},
      {R"({"rename_attributes":{"a":"x"}})", R"({"a":1,"b":2,"c":3})", R"({"b":2,"c":3,"x":1})"},
      {R"({"rename_attributes":{"z":"x"}})", R"({"a":1})", R"({"a":1})"},
      // Onto an existing member: replaced where it stands; onto itself: moved to the end.
      {R"({"rename_attributes":{"a":"b"}})", R"({"a":1,"b":2})", R"({"b":1})"},
      {R"({"rename_attributes":{"a":"c"}})", R"({"a":1,"b":2,"c":3})", R"({"b":2,"c":1})"},
      {R"({"rename_attributes":{"a":"a"}})", R"({"a":1,"b":2})", R"({"b":2,"a":1})"},
      // A pair whose member is absent stops none of the others.
      {R"({"rename_attributes":{"a":"x","z":"q","b":"y","w":"v"}})", R"({"b":2,"c":3})",
       R"({"c":3,"y":2})"},
      {R"({"add_attribute":{"k":"v","a":[1]}})", R"({"a":1})", R"({"a":[1],"k":"v"})"},
      {R"({"remove_attributes":["a"]})", R"([{"a":1}])", ""},
      {R"({"add_attribute":{"k":"v"}})", R"("text")", ""},
      // Keys as the executor reads them: blanks kept, one segment however it is written.
      {R"({"remove_attributes":[" qty ","$['a b']","$[0]","$x"]})",
       R"({"qty":1," qty ":2,"a b":3,"0":4,"x":5})", R"({"qty":1})"},
      {R"({"rename_attributes":{"name":" given "}})", R"({"name":"Ada"})", R"({" given ":"Ada"})"},
      {R"({"rename_attributes":{"$['a b']":"$.c"}})", R"({"a b":1})", R"({"$.c":1})"},
      {R"({"add_attribute":{" k ":1}})", R"({"j":0})", R"({"j":0," k ":1})"},
      {R"({"add_attribute":{"$.j":2}})", R"({"j":0,"i":1})", R"({"j":2,"i":1})"},
      {R"({"add_attribute":{"":3}})", R"({"j":0})", R"({"j":0,"":3})"},
  };
  for (const auto& c : cases) {
    boost::json::value value = boost::json::parse(c.before);
    const bool applied = apply_fast_step(value, step(c.transform));
    EXPECT_EQ(applied, !c.after.empty()) << c.transform << " on " << c.before;
    if (!applied) continue;
    EXPECT_EQ(json::to_text(value), c.after) << c.transform;
    // The executor's kind gives the same data.
    std::vector<config::Transform> list{testing::read_json<config::Transform>(c.transform)};
    auto executed = core::block_on(
        runtime(), transforms::run_transforms(boost::json::parse(c.before), list, {}));
    ASSERT_TRUE(executed) << c.transform;
    EXPECT_EQ(json::to_text(*executed), c.after) << c.transform << " in the executor";
  }
}

// The values a step makes itself: a new time-ordered UUID for each `a|uuid|`, the clock as an
// integer in "s" or "ms"; a clock of any other unit makes the step decline, the pairs before it
// applied on the value the caller drops.
TEST(FastPath, MadeValuesAreTimeOrderedIdsAndTheClock) {
  auto add = [](std::vector<std::pair<std::string, plan::AddValue>> pairs) {
    return plan::CompiledTransform{plan::AddKeys{std::move(pairs)}};
  };
  boost::json::value value = boost::json::parse(R"({"a":1})");
  ASSERT_TRUE(apply_fast_step(value, add({{"id", plan::AddUuid{}},
                                          {"other", plan::AddUuid{}},
                                          {"s", plan::AddTimestamp{"s"}},
                                          {"ms", plan::AddTimestamp{"ms"}}})));
  const auto& made = value.as_object();
  EXPECT_EQ(made.begin()->key(), "a");
  for (const char* id : {"id", "other"}) {
    const auto parsed = parse_uuid(made.at(id).as_string());
    ASSERT_TRUE(parsed) << made.at(id);
    EXPECT_EQ(parsed->version(), 7) << made.at(id);
    EXPECT_EQ(to_string(*parsed), made.at(id).as_string());
  }
  EXPECT_NE(made.at("id"), made.at("other"));
  EXPECT_TRUE(made.at("s").is_int64());
  EXPECT_TRUE(made.at("ms").is_int64());

  boost::json::value declined = boost::json::parse(R"({"a":1})");
  EXPECT_FALSE(apply_fast_step(declined, add({{"b", plan::AddLiteral{boost::json::value(2)}},
                                              {"c", plan::AddTimestamp{"ns"}}})));
  EXPECT_EQ(json::to_text(declined), R"({"a":1,"b":2})");
}

TEST(FastPath, FinishedBodyBytes) {
  TailEntry tail;
  tail.name = "rows";
  tail.time_ms = 3;
  tail.time_start_ms = -5;
  tail.rows = R"([{"n":1}])";
  EXPECT_EQ(write_fast_reply({}, tail),
            R"({"data":{"rows":{"time.ms":3,"time.start.ms":-5,"data":[{"n":1}]}}})");
  boost::json::object earlier{{"a\"b", boost::json::object{{"data", 1}}}};
  EXPECT_EQ(write_fast_reply(earlier, tail),
            R"({"data":{"a\"b":{"data":1},"rows":{"time.ms":3,"time.start.ms":-5,"data":[{"n":1}]}}})");
  tail.hide_metrics = true;
  tail.show_data = false;
  EXPECT_EQ(write_fast_reply({}, tail), R"({"data":{"rows":{}}})");
  tail.show_data = true;
  const std::string broken = "[\"\xff\"]";
  tail.rows = broken;
  EXPECT_EQ(write_fast_reply({}, tail), R"({"data":{}})");
}

// Interfaces over the request only: every compiled input kind, checks, reshaping, hiding, gates
// and responders.
TEST(FastPath, AnswersLikeTheActionRunner) {
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "checked":{"actions":[
      {"name":"check","input":"a|body::data|","assert":{"tests":[
        {"value":"email","regex":"@","is_not_null":true},{"value":"name","is_not_empty":true}]}},
      {"name":"shape","input":"a|body::data|","post_transforms":[
        {"remove_attributes":["secret"]},{"rename_attributes":{"name":"who"}},
        {"add_attribute":{"kind":"person"}}]}]},
    "strict":{"actions":[
      {"name":"check","input":"a|body::data|","assert":{"tests":[
        {"value":"email","is_email":true}],"http_code_on_error":422,"error_message":"bad"}}]},
    "both":{"actions":[
      {"name":"both","input":"a|body::data|","assert":{"tests":[{"value":"name","is_not_null":true}],
        "success_message":"fine"},"post_transforms":[{"add_attribute":{"who":"a|body::data.name|"}}]}]},
    "whole":{"actions":[{"name":"all","input":"a|body|","hide_metrics":true},
                        {"name":"params","input":"a|params|"}]},
    "hidden":{"actions":[
      {"name":"quiet","json_output":{"a":1},"hide_metrics":true,"hide_data_on_success":true},
      {"name":"empty","json_output":[],"hide_data_on_empty":true},
      {"name":"text","json_output":"{\"x\":[1,2]}"},
      {"name":"later","input":"a|quiet::a|"}]},
    "gated":{"actions":[
      {"name":"first","json_output":{"ok":true}},
      {"name":"fails","input":"a|first|","assert":{"tests":[{"value":"ok","is_equal_to":false}]}},
      {"name":"after_fail","run_when_failed":["fails"],"json_output":"recovered"},
      {"name":"after_ok","run_when_succeeded":["fails"],"json_output":"never"},
      {"name":"skipped_dep","run_when_succeeded":["after_ok"],"json_output":"never"},
      {"name":"asked","run_on_assertion":{"tests":[{"value":"a|first::ok|","is_equal_to":true}]},
       "json_output":"asked"},
      {"name":"refused","depends_on":{"actions":["nothing"],"http_code_on_error":409},
       "json_output":1}]},
    "answered":{"actions":[
      {"name":"check","input":"a|body::data|","assert":{"tests":[{"value":"name","is_null":true}]},
       "response_on_error":{"body":"{\"sorry\":true}","http_code":418,"headers":{"x-why":"name"}}},
      {"name":"never","depends_on":["check"],"json_output":1}]}
  }})");
  for (const auto& [name, interface] : config->interfaces) {
    ASSERT_TRUE(interface->compiled) << name << ": " << interface->fastpath_skip_reason.value_or("");
  }
  auto svc = services();
  const std::vector<std::optional<std::string>> bodies = {
      R"({"data":{"email":"a@b.c","name":"Ada","secret":"s"}})",
      R"({"data":{"email":"nope","name":""}})",
      R"({"data":[1,2]})",
      R"({"other":1})",
      R"([1])",
      R"({"data":{"name":"Ada"}} x)",
      "not json",
      std::nullopt,
  };
  for (const auto& [name, interface] : config->interfaces) {
    for (const auto& body : bodies) same_answer(config, name, svc, body);
  }
  const Answer checked =
      answer(config, "checked", svc, Mode::Borrow, bodies.front());
  EXPECT_EQ(checked.body,
            R"({"data":{"check":{"time.ms":0,"time.start.ms":0,"data":{"email":"a@b.c","name":"Ada","secret":"s"},"message":"success"},"shape":{"time.ms":0,"time.start.ms":0,"data":{"email":"a@b.c","who":"Ada","kind":"person"}}}})");
  EXPECT_EQ(answer(config, "answered", svc, Mode::Fast, bodies.front()).status, 418);
}

// An outside peer that counts its requests and answers by path.
struct CountingPeer {
  std::atomic<int> requests{0};
  FakeServer server{[this](const SeenRequest& request, Connection& connection) {
    ++requests;
    if (request.target == "/busy") {
      connection.reply(503, R"({"busy":true})",
                       {{"Content-Type", "application/json"}, {"retry-after", "1000000000"}});
    } else if (request.target == "/fail") {
      connection.reply(500, R"({"error":"down"})", {{"Content-Type", "application/json"}});
    } else {
      connection.reply(200, R"({"items":[1,2]})", {{"Content-Type", "application/json"}});
    }
  }};
};

// Runs the plan knows: literals, checks and reshapes of the body; answered by known_answer as the
// runner answers them (same_answer compares), and left to the runner wherever a check fails, the
// body lacks what the plan takes, or a setting of the configuration or the interface is carried
// out by the interface run. Exits with the outcome, for a process of its own.
void check_known_answers() {
  const std::string interfaces = R"(
    "constant":{"actions":[{"name":"Answer","hide_metrics":true,
                            "json_output":{"message":"hello","id":42,"ok":true}}]},
    "timed":{"actions":[{"name":"one","json_output":[1,2]},{"name":"two","json_output":true}]},
    "texts":{"actions":[{"name":"json","json_output":"{\"x\":[1,{\"y\":\"z\"}]}"},
                        {"name":"plain","json_output":"not json"},
                        {"name":"quiet","json_output":{"a":1},"hide_data_on_success":true},
                        {"name":"silent","json_output":{"a":1},"hide_data_on_success":true,
                         "hide_metrics":true},
                        {"name":"empty","json_output":{},"hide_data_on_empty":true}]},
    "order":{"actions":[{"name":"Order","hide_metrics":true,"input":"a|body|",
      "assert":{"error_message":"an order needs an id","http_code_on_error":422,
                "tests":[{"pointer":"/id","is_greater_than":0}]},
      "post_transforms":[{"rename_attributes":{"note":"comment"}}]}]},
    "data":{"actions":[{"name":"pass","input":"a|body::data|"},
                       {"name":"say","input":"a|body::data|","assert":{"success_message":"yes",
                        "tests":[{"value":"n","is_number":true}]}},
                       {"name":"drop","input":"a|body::data|",
                        "post_transforms":[{"remove_attributes":["n"]}]}]}
  )";
  auto config = compiled_config(R"({"name":"cfg","interfaces":{)" + interfaces + "}}");
  for (const auto& [name, interface] : config->interfaces) {
    ASSERT_TRUE(interface->compiled && interface->compiled->known)
        << name << ": " << interface->fastpath_skip_reason.value_or("not known");
  }
  auto svc = services();
  struct Case {
    std::string interface;
    std::optional<std::string> body;
    bool known;
  };
  const Case cases[] = {
      {"constant", std::nullopt, true},
      {"timed", R"({"any":1})", true},
      {"texts", std::nullopt, true},
      {"order", R"({"id":42,"items":[{"sku":"a","qty":1}],"note":"load"})", true},
      {"order", R"({"id":0,"note":"load"})", false},           // the check fails
      {"order", R"([1,2])", false},                             // nothing to rename in
      {"order", std::nullopt, false},                           // no body
      {"data", R"({"data":{"n":1,"m":"x"}})", true},
      {"data", R"({"data":{"n":"one"}})", false},
      {"data", R"({"other":1})", false},                        // no data member
  };
  for (const auto& c : cases) {
    const int before = known_answers_seen;
    same_answer(config, c.interface, svc, c.body);
    EXPECT_EQ(known_answers_seen - before, c.known ? 1 : 0)
        << c.interface << " " << c.body.value_or("-");
  }
  EXPECT_EQ(known(config, "constant", *svc, std::nullopt).value_or("-"),
            R"({"data":{"Answer":{"data":{"message":"hello","id":42,"ok":true}}}})");

  // Settings the interface run carries out itself: the same interface is left to it.
  const std::string settings[] = {
      R"("network":{"mode":"monitor","ip":{"allow":["127.0.0.1"]}})", R"("metrics_enabled":true)",
      R"("expose_metrics":true)", R"("on_error":{"interface":"constant"})"};
  for (const auto& setting : settings) {
    auto other =
        compiled_config(R"({"name":"cfg",)" + setting + R"(,"interfaces":{)" + interfaces + "}}");
    EXPECT_FALSE(known(other, "constant", *svc, std::nullopt)) << setting;
  }
  auto responded = compiled_config(R"({"name":"cfg","interfaces":{
    "bare":{"actions":[]},
    "custom":{"actions":[],"response":{"custom_body":"{}"}}}})");
  EXPECT_EQ(known(responded, "bare", *svc, std::nullopt).value_or("-"), R"({"data":{}})");
  EXPECT_EQ(answer(responded, "bare", svc, Mode::Off, std::nullopt).body, R"({"data":{}})");
  EXPECT_FALSE(known(responded, "custom", *svc, std::nullopt));

  // One HTTP call: its answer, its status failures and its transport failures as the runner
  // gives them; a run left to the runner is left before the call.
  CountingPeer peer;
  const std::string refused = "http://127.0.0.1:1/nothing";
  auto calls = compiled_config(R"({"name":"cfg","interfaces":{
    "relay":{"actions":[{"name":"Upstream","hide_metrics":true,"http":{"url":")" +
                               peer.server.url("/items") + R"("}}]},
    "failing":{"actions":[{"name":"Upstream","http":{"url":")" + peer.server.url("/fail") +
                               R"("}}]},
    "expected":{"actions":[{"name":"Upstream","hide_data_on_error":true,
                            "http":{"url":")" + peer.server.url("/fail") +
                               R"(","expect_status":[500]}}]},
    "quiet":{"actions":[{"name":"Upstream","hide_data_on_error":true,"hide_errors":true,
                         "http":{"url":")" + peer.server.url("/fail") + R"("}}]},
    "unreachable":{"actions":[{"name":"Upstream","http":{"url":")" + refused + R"("}}]},
    "then":{"actions":[{"name":"Upstream","http":{"url":")" + peer.server.url("/fail") + R"("}},
                       {"name":"after","json_output":{"ok":1}}]},
    "checked":{"actions":[{"name":"Upstream","http":{"url":")" + peer.server.url("/items") + R"("}},
                          {"name":"check","input":"a|body|",
                           "assert":{"tests":[{"pointer":"/id","is_greater_than":0}]}}]}
  }})");
  for (const auto& [name, interface] : calls->interfaces) {
    ASSERT_TRUE(interface->compiled && interface->compiled->known) << name;
  }
  const struct {
    std::string interface;
    std::optional<std::string> body;
    int calls;  // made by known_answer, which answers when it calls
  } http_cases[] = {
      {"relay", std::nullopt, 1},    {"failing", std::nullopt, 1},
      {"expected", std::nullopt, 1}, {"quiet", std::nullopt, 1},
      {"unreachable", std::nullopt, 0}, {"then", std::nullopt, 1},
      {"checked", R"({"id":1})", 1},  {"checked", R"({"id":0})", 0},
  };
  for (const auto& c : http_cases) {
    const int before = known_answers_seen;
    peer.requests = 0;
    const auto text = known(calls, c.interface, *svc, c.body);
    EXPECT_EQ(peer.requests.load(), c.calls) << c.interface << " " << c.body.value_or("-");
    EXPECT_EQ(text.has_value(), c.interface != "checked" || c.calls == 1) << c.interface;
    same_answer(calls, c.interface, svc, c.body);
    EXPECT_EQ(known_answers_seen - before, text ? 1 : 0) << c.interface;
  }
  const auto relayed = known(calls, "relay", *svc, std::nullopt).value_or("-");
  EXPECT_TRUE(relayed.starts_with(R"({"data":{"Upstream":{"data":{"status":200,"headers":{)"))
      << relayed;
  EXPECT_TRUE(relayed.ends_with(R"("body":{"items":[1,2]},"duration_ms":0}}}})")) << relayed;
  known(calls, "failing", *svc, std::nullopt);
  EXPECT_EQ(known_status, 500);
  known(calls, "then", *svc, std::nullopt);
  EXPECT_EQ(known_status, 200);  // a failure before the last action fails no run
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// In a process of its own (the test binary run again for this test alone): the log capture
// other tests install here lets debug events through, and then every run is left to the
// interface run, whose debug events a known answer would not write.
TEST(KnownAnswerDeathTest, AnswersAsTheRunnerWhereThePlanKnows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_known_answers(), ::testing::ExitedWithCode(0), "");
}

// Every setting of the process that the interface run carries out keeps the known answer from a
// run it would answer: a managed run mode, `--run-tests`, an installed tracer. Exits with the
// outcome, for a process of its own (no logger lets debug events through there).
void check_process_state_leaves_runs() {
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "constant":{"actions":[{"name":"Answer","json_output":{"ok":true}}]}}})");
  auto svc = services();
  EXPECT_TRUE(known(config, "constant", *svc, std::nullopt));
  auto managed = std::make_shared<RunServices>(*svc);
  managed->run_mode = RunMode::ManagedServer;
  EXPECT_FALSE(known(config, "constant", *managed, std::nullopt)) << "managed";
  auto tests = std::make_shared<RunServices>(*svc);
  tests->run_tests = true;
  EXPECT_FALSE(known(config, "constant", *tests, std::nullopt)) << "--run-tests";
  struct NoExport : telemetry::SpanExporter {
    std::expected<void, std::string> export_spans(std::span<const telemetry::SpanData>,
                                                  std::chrono::steady_clock::time_point) override {
      return {};
    }
  };
  auto processor = telemetry::BatchSpanProcessor::start({}, std::make_unique<NoExport>());
  EXPECT_TRUE(processor.has_value());
  if (processor) {
    auto provider = telemetry::TracerProvider::create({}, std::move(*processor));
    telemetry::set_tracer_provider(provider);
    EXPECT_FALSE(known(config, "constant", *svc, std::nullopt)) << "tracer";
    telemetry::set_tracer_provider(nullptr);
    provider->shutdown();
  }
  EXPECT_TRUE(known(config, "constant", *svc, std::nullopt));
  std::fflush(nullptr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(KnownAnswerDeathTest, ProcessSettingsLeaveTheRunToTheInterfaceRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_process_state_leaves_runs(), ::testing::ExitedWithCode(0), "");
}

// A run whose caller chose its road takes that road without asking again, going on past the roads
// it cannot take (the known answer, the borrowed evaluation without the body's text); a run
// without one chooses its own, the borrowed evaluation where it has the body's text and
// CX_FASTPATH_BORROW is on. Each road answers alike.
TEST(InterfaceRun, TakesTheRoadItsCallerChose) {
  auto& lines = corvane::testing::LogLines::get();
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "carried":{"actions":[{"name":"Answer","json_output":{"ok":true}}]}}})");
  auto svc = services();
  const auto fast = [](plan::Road road) {
    plan::RoadChoice choice;
    choice.road = road;
    choice.reason = "chosen by the test";
    choice.compiled = plan::Road::FastPath;
    choice.compiled_reason = "the test's compiled road";
    return choice;
  };
  struct Case {
    const char* label;
    std::optional<plan::RoadChoice> carried;
    const char* road;  // as the run logs it
    bool body_text = false;  // the body's text at hand, CX_FASTPATH_BORROW on
  };
  const Case cases[] = {
      {"none carried", std::nullopt, "general"},
      {"none carried, the body's text at hand", std::nullopt, "borrowed", true},
      {"the fast path", fast(plan::Road::FastPath), "fast path"},
      {"the general runner", fast(plan::Road::General), "general"},
      {"a known answer", fast(plan::Road::KnownAnswer), "fast path"},
      {"borrowed without the body's text", fast(plan::Road::Borrowed), "fast path"},
  };
  std::optional<std::string> first;
  for (const auto& c : cases) {
    lines.clear();
    RunRequest request;
    request.interface_name = "carried";
    request.config = config;
    request.road = c.carried;
    if (c.body_text) request.input.raw_body = "{}";
    set_fast_switch(FastSwitch::Borrow, c.body_text);
    auto result = core::block_on(runtime(), run_interface(std::move(request), svc));
    set_fast_switch(FastSwitch::Borrow, false);
    const std::string body = masked(json::to_text(result.data));
    if (!first) first = body;
    EXPECT_EQ(body, *first) << c.label;
    const auto events = lines.events("road");
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].at("fields").at("road").as_string(), c.road) << c.label;
  }
}

// A resumed run chooses its own road, whatever road its request carries: only the general runner
// restores the saved states, so the saved answer stands instead of one made afresh. The fast
// path is switched on, so that nothing but the run being resumed keeps it off that road.
TEST(InterfaceRun, AResumedRunChoosesItsOwnRoad) {
  struct FastPathOn {
    FastPathOn() { set_fast_switch(FastSwitch::FastPath, true); }
    ~FastPathOn() { set_fast_switch(FastSwitch::FastPath, false); }
  } fast_path;
  auto& lines = corvane::testing::LogLines::get();
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "carried":{"actions":[{"name":"Answer","json_output":{"ok":true}}]}}})");
  auto svc = services();
  DeferredAction saved;
  saved.name = "Answer";
  saved.completed = true;
  saved.data = "saved";
  for (plan::Road carried : {plan::Road::FastPath, plan::Road::Borrowed}) {
    const std::string label(plan::road_name(carried));
    lines.clear();
    RunRequest request;
    request.interface_name = "carried";
    request.config = config;
    request.input.raw_body = "{}";
    request.road = plan::RoadChoice{.road = carried, .reason = "chosen by the test",
                                    .compiled = plan::Road::FastPath,
                                    .compiled_reason = "the test's compiled road"};
    auto result = core::block_on(runtime(), resume_interface_run(std::move(request), {saved}, svc));
    EXPECT_EQ(json::to_text(result.data.at("data").at("Answer").at("data")), R"("saved")")
        << label;
    const auto events = lines.events("road");
    ASSERT_EQ(events.size(), 1u) << label;
    EXPECT_EQ(events[0].at("fields").at("road").as_string(), "general") << label;
  }
}

TEST(KnownAnswer, DebugEventsLeaveTheRunToTheInterfaceRun) {
  corvane::testing::LogLines::get();
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "constant":{"actions":[{"name":"Answer","json_output":{"ok":true}}]}}})");
  EXPECT_FALSE(known(config, "constant", *services(), std::nullopt));
}

// Inputs read without the white space around them (a folded YAML scalar, a no-break space),
// reshapes whose keys hold blanks or brackets, and values the template engine makes: every mode
// answers as the action runner does, a made UUID time-ordered on each.
TEST(FastPath, InputsKeysAndMadeValuesAsTheRunnerReadsThem) {
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "folded":{"actions":[{"name":"A","input":"a|body|\n","assert":{"tests":[
      {"value":"sku","is_not_empty":true}]}}]},
    "nbsp":{"actions":[{"name":"A","input":"\u00a0a|body::data|"}]},
    "spaced":{"actions":[{"name":"A","input":" a|body::data| ","post_transforms":[
      {"rename_attributes":{"name":" given "}},{"remove_attributes":[" qty ","$['a b']"]}]}]},
    "query":{"actions":[{"name":"A","input":"a|body::jq"}]},
    "bracketed":{"actions":[{"name":"A","input":"a|body|","post_transforms":[
      {"add_attribute":{"$['added']":2}}]}]},
    "made":{"actions":[{"name":"A","input":"a|body::data|","post_transforms":[
      {"add_attribute":{"id":"a|uuid|"}}]}]},
    "later":{"actions":[{"name":"A","json_output":{"v":1}},
                        {"name":"B","input":"\ta|A::v|\n","depends_on":["A"]}]}
  }})");
  for (const auto& [name, interface] : config->interfaces) {
    ASSERT_TRUE(interface->compiled) << name << ": " << interface->fastpath_skip_reason.value_or("");
  }
  auto svc = services();
  const std::vector<std::optional<std::string>> bodies = {
      R"({"sku":"x","data":{"name":"Ada"," qty ":1,"qty":2,"a b":3}})",
      R"({"data":{"added":1}})",
      std::nullopt,
  };
  for (const auto& [name, interface] : config->interfaces) {
    for (const auto& body : bodies) same_answer(config, name, svc, body);
  }
  EXPECT_EQ(answer(config, "folded", svc, Mode::Off, bodies.front()).status, std::nullopt);
  EXPECT_EQ(answer(config, "bracketed", svc, Mode::Off, bodies.front()).status, 500);
  const Answer made = answer(config, "made", svc, Mode::Fast, bodies.front());
  EXPECT_NE(made.body.find(R"("id":"uuid-v7")"), std::string::npos) << made.body;
  const Answer later = answer(config, "later", svc, Mode::Fast, std::nullopt);
  EXPECT_NE(later.body.find(R"("B":{"time.ms":0,"time.start.ms":0,"data":1})"), std::string::npos)
      << later.body;
}

// The example configurations, each interface with a few bodies.
TEST(FastPath, ExamplesAnswerLikeTheActionRunner) {
  auto svc = services();
  const char* root = std::getenv("CORVANE_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "CORVANE_SOURCE_DIR is set by ctest";
  const std::filesystem::path examples = std::filesystem::path(root) / "examples";
  loading::LoaderOptions options;
  options.compile_plans = plan::compile_exec_plan;
  std::size_t compiled = 0;
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    if (entry.path().extension() != ".yaml") continue;
    auto loaded = core::block_on(runtime(), loading::load_config(entry.path(), options));
    ASSERT_TRUE(loaded.has_value()) << entry.path() << ": " << loaded.error();
    const auto& config = loaded->config;
    for (const auto& [name, interface] : config->interfaces) {
      if (!interface->compiled) continue;
      ++compiled;
      for (const std::optional<std::string>& body :
           {std::optional<std::string>(R"({"data":{"name":"Ada","n":1}})"),
            std::optional<std::string>("{}"), std::optional<std::string>()}) {
        same_answer(config, name, svc, body);
      }
    }
  }
  EXPECT_GT(compiled, 0u);
}

TEST(FastPath, OutsideEffectsHappenOnce) {
  CountingPeer peer;
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "declines_after_http":{"actions":[
      {"name":"fetch","http":{"url":")" + peer.server.url("/items") + R"("}},
      {"name":"shape","depends_on":["fetch"],"input":"a|fetch::body.items|",
       "post_transforms":[{"remove_attributes":["x"]}]}]},
    "http_outcomes":{"actions":[
      {"name":"ok","http":{"url":")" + peer.server.url("/items") + R"("}},
      {"name":"down","http":{"url":")" + peer.server.url("/fail") + R"("}}]},
    "counted":{"actions":[
      {"name":"bump","state":{"advance":{"key":"fast-path-counter","value":1}}},
      {"name":"shape","depends_on":["bump"],"input":"a|body|",
       "post_transforms":[{"remove_attributes":["x"]}]}]},
    "read":{"actions":[{"name":"read","state":{"get":{"key":"fast-path-counter"}}}]}
  }})");
  for (const auto& [name, interface] : config->interfaces) {
    ASSERT_TRUE(interface->compiled) << name << ": " << interface->fastpath_skip_reason.value_or("");
  }
  auto svc = services();
  for (Mode mode : {Mode::Off, Mode::Fast}) {
    peer.requests = 0;
    const Answer a = answer(config, "declines_after_http", svc, mode, R"({"data":1})");
    EXPECT_EQ(peer.requests, 1) << a.body;
  }
  same_answer(config, "http_outcomes", svc, std::nullopt);

  // The fast run declines at `shape` (its input is not an object) after the advance: the
  // action runner continues from the advance's record, so the version moves by exactly one.
  const auto counter = [&] {
    const Answer read = answer(config, "read", svc, Mode::Off, std::nullopt);
    const boost::json::value parsed = boost::json::parse(read.body);
    const auto& data = parsed.at("data").at("read").at("data");
    const auto* value = data.is_object() ? data.as_object().if_contains("version") : nullptr;
    return value && value->is_number() ? value->to_number<double>() : 0.0;
  };
  const double before = counter();
  const Answer fast = answer(config, "counted", svc, Mode::Fast, R"([1])");
  EXPECT_EQ(counter(), before + 1) << fast.body;
  const Answer off = answer(config, "counted", svc, Mode::Off, R"([1])");
  EXPECT_EQ(counter(), before + 2) << fast.body << "\n" << off.body;
}

TEST(FastPath, RetryWaitsAreBounded) {
  CountingPeer peer;
  auto config = compiled_config(R"({"name":"cfg","interfaces":{
    "busy":{"actions":[{"name":"call","http":{"url":")" + peer.server.url("/busy") + R"("},
      "retry":{"attempts":3,"delay":10}}]}
  }})");
  for (const auto& [name, interface] : config->interfaces) {
    ASSERT_TRUE(interface->compiled) << name << ": " << interface->fastpath_skip_reason.value_or("");
  }
  auto svc = services();
  peer.requests = 0;
  const Answer busy = same_answer(config, "busy", svc, std::nullopt);
  EXPECT_NE(busy.body.find("CORVANE__MAX_DELAY_SECS"), std::string::npos) << busy.body;
  EXPECT_EQ(peer.requests, 3);  // one attempt in each of the three modes
}

class FastPathDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-fast-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The database tail and the ordinary database action over the same statements.
  void expect_same(const std::string& database, const std::string& placeholder) {
    auto config = compiled_config(R"j({"name":"cfg","global":{"databases":{"main":)j" + database +
                                  R"j(}},"interfaces":{
      "setup":{"actions":[
        {"name":"drop","database":"main","query":"DROP TABLE IF EXISTS fast_people"},
        {"name":"make","depends_on":["drop"],"database":"main",
         "query":"CREATE TABLE fast_people (id INTEGER, name TEXT, score REAL)"},
        {"name":"fill","depends_on":["make"],"database":"main",
         "query":"INSERT INTO fast_people VALUES (1, 'Ada \"the\" first', 1.5), (2, 'Zoë', NULL)"}]},
      "rows":{"actions":[
        {"name":"check","input":"a|body::data|","assert":{"tests":[{"value":"id","is_not_null":true}]}},
        {"name":"people","run_when_succeeded":["check"],"database":"main",
         "query":"SELECT id, name, score, id AS id FROM fast_people WHERE id >= )j" + placeholder +
                                  R"j( ORDER BY id",
         "params":["a|body::data.id|"]}]},
      "none":{"actions":[{"name":"people","database":"main","hide_data_on_empty":true,
         "query":"SELECT id FROM fast_people WHERE id > 100"}]},
      "broken":{"actions":[{"name":"people","database":"main","query":"SELECT * FROM missing_table"}]},
      "marked":{"actions":[{"name":"people","database":"main",
         "query":"SELECT id, name FROM fast_people WHERE name = a|body::data.name| ORDER BY id"}]}
    }})j");
    auto svc = services();
    answer(config, "setup", svc, Mode::Off, std::nullopt);
    for (const char* name : {"rows", "none", "broken", "marked"}) {
      ASSERT_TRUE(config->interfaces.at(name)->compiled) << name;
      same_answer(config, name, svc, R"({"data":{"id":1}})");
    }
    // The rows of a successful query are spliced into the reply as the database wrote them.
    EXPECT_TRUE(answer(config, "rows", svc, Mode::Fast, R"({"data":{"id":1}})").finished);
    EXPECT_FALSE(answer(config, "broken", svc, Mode::Fast, R"({"data":{"id":1}})").finished);
    // A run-time marker of the query is a bound value, never SQL: a name that reads as SQL
    // matches nothing, on both roads.
    for (const char* name : {R"("Zoë")", R"("x' OR '1'='1")", R"("Zoë'; DROP TABLE fast_people; --")"}) {
      const std::string body = std::string(R"({"data":{"name":)") + name + "}}";
      same_answer(config, "marked", svc, body);
    }
    const Answer zoe = answer(config, "marked", svc, Mode::Borrow, R"({"data":{"name":"Zoë"}})");
    EXPECT_NE(zoe.body.find(R"("name":"Zoë")"), std::string::npos) << zoe.body;
    const Answer odd = answer(config, "marked", svc, Mode::Borrow, R"({"data":{"name":"x' OR '1'='1"}})");
    EXPECT_NE(odd.body.find(R"("data":[])"), std::string::npos) << odd.body;
    // A one-query interface takes the database tail by default, without CX_FASTPATH; the switch
    // set to off sends it to the action runner.
    set_fast_switch(FastSwitch::OneQuery, true);
    RunRequest plain;
    plain.interface_name = "marked";
    plain.config = config;
    plain.accepts_finished_body = true;
    plain.input.method = "POST";
    plain.input.body = templates::request_body_value(R"({"data":{"name":"Zoë"}})");
    auto by_default = core::block_on(runtime(), run_interface(std::move(plain), svc));
    set_fast_switch(FastSwitch::OneQuery, false);
    ASSERT_TRUE(by_default.raw_body.has_value());
    EXPECT_EQ(masked(*by_default.raw_body), zoe.body);
    EXPECT_FALSE(answer(config, "marked", svc, Mode::Off, R"({"data":{"name":"Zoë"}})").finished);
    EXPECT_FALSE(one_query_interface(*config->interfaces.at("rows")));
    EXPECT_TRUE(one_query_interface(*config->interfaces.at("marked")));
  }

  std::filesystem::path dir_;
};

TEST_F(FastPathDatabase, SqliteTail) {
  expect_same(R"({"driver":"sqlite","conn_string":")" + (dir_ / "fast.db").string() + R"("})", "?");
}

TEST_F(FastPathDatabase, PostgresTail) {
  REQUIRE_PG_URL(url);
  expect_same(R"({"driver":"postgres","conn_string":")" + url + R"("})", "$1");
}

}  // namespace
}  // namespace corvane::runners
