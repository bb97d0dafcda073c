// Whole interface runs: the answer's shape, network policies, the test line of the command line,
// run-log rows and the error handler interface.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/json.hpp>

#include "cache/global_cache.hpp"
#include "core/block_on.hpp"
#include "core/json_write.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "core/trace_registry.hpp"
#include "runners/default_services.hpp"
#include "runners/interface_run.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::runtime;

using testing::config_from;

using testing::run;

// Joins an object's keys in their stored order, each followed by a semicolon. Comparing the result
// therefore checks the order and also that no further key is present. A value that is not an
// object throws.
std::string keys(const boost::json::value& v) {
  std::string out;
  for (const auto& [k, _] : v.as_object()) out += std::string(k) + ";";
  return out;
}

TEST(InterfaceRun, AnswerShapes) {
  // The same action under four response settings. It hides its own metrics in the first interface,
  // so the metrics expected there are those of the run and its output step.
  auto config = config_from(R"({"name":"cfg","metrics_enabled":true,"interfaces":{
      "plain":{"actions":[{"name":"a","json_output":1,"hide_metrics":true}]},
      "object":{"actions":[{"name":"a","json_output":1}],"response":{"custom_body":"{\"x\":1}"}},
      "word":{"actions":[{"name":"a","json_output":1}],"response":{"custom_body":"null"}},
      "number":{"actions":[{"name":"a","json_output":1}],"response":{"custom_body":"42"}}}})");
  auto services = default_run_services(RunMode::Cli);
  auto plain = run(config, "plain", services);
  EXPECT_EQ(keys(plain.data), "data;metrics;");
  EXPECT_EQ(json::to_text(plain.data.at("data")), R"({"a":{"data":1}})");
  EXPECT_EQ(keys(plain.data.at("metrics")), "cfg.cli.output.ms;cfg.config.ms;");
  // Whole milliseconds, the output step being part of the run.
  const auto& metrics = plain.data.at("metrics").as_object();
  // Checked with ASSERT because the comparison below relies on both values being numbers.
  ASSERT_TRUE(metrics.at("cfg.cli.output.ms").is_int64());
  EXPECT_LE(metrics.at("cfg.cli.output.ms").to_number<std::int64_t>(),
            metrics.at("cfg.config.ms").to_number<std::int64_t>());
  EXPECT_EQ(plain.interface_name, "plain");
  EXPECT_EQ(plain.run_uuid.version(), 7);
  EXPECT_EQ(json::to_text(run(config, "object", services).data), R"({"x":1})");
  // The body text null is answered as a JSON string, quotes included, whereas the text 42 in the
  // next check comes out as a number.
  EXPECT_EQ(json::to_text(run(config, "word", services).data), R"("null")");
  EXPECT_EQ(json::to_text(run(config, "number", services).data), "42");

  // An unknown interface still yields a result: no data key, no output step among the metrics, a
  // 404, and the requested name handed back.
  auto missing = run(config, "nope", services);
  EXPECT_EQ(keys(missing.data), "metrics;");
  EXPECT_EQ(keys(missing.data.at("metrics")), "cfg.config.ms;");
  EXPECT_EQ(missing.http_code, 404);
  EXPECT_EQ(missing.interface_name, "nope");
}

TEST(InterfaceRun, NetworkPolicyEndsTheRun) {
  // The deny list stands at configuration level and so reaches both interfaces. Each interface
  // adds one setting of its own: a different refusal status, or monitor mode.
  auto config = config_from(R"({"name":"cfg","network":{"ip":{"deny":["1.2.3.4"]}},
      "interfaces":{
        "blocked":{"actions":[{"name":"a","json_output":1}],"network":{"on_deny":{"status":451}}},
        "watched":{"actions":[{"name":"a","json_output":1}],"network":{"mode":"monitor"}}}})");
  templates::InputData input;
  input.ip = templates::ClientIp{"1.2.3.4", "1.2.3.4", {}, std::nullopt, std::nullopt,
                                 std::nullopt};
  auto services = default_run_services(RunMode::Cli);
  auto blocked = run(config, "blocked", services, input);
  // The interface's own status replaces the 403 that other refusals in these tests give, while the
  // body stays the usual one.
  EXPECT_EQ(blocked.http_code, 451);
  EXPECT_EQ(json::to_text(blocked.data), R"({"error":"forbidden"})");
  auto watched = run(config, "watched", services, input);
  // Monitor mode lets the denied address through: the action's output is there and no status is
  // set.
  EXPECT_FALSE(watched.http_code.has_value());
  EXPECT_EQ(json::to_text(watched.data.at("data").at("a").at("data")), "1");
}

// The policies judge the run's caller: a client by its address, a client whose address its road
// could not tell as one naming none (an allow list refuses it, a deny list finds nothing), the
// node's own run not at all.
TEST(InterfaceRun, NetworkPolicyJudgesTheRunsCaller) {
  auto config = config_from(R"({"name":"cfg","interfaces":{
      "allowing":{"actions":[{"name":"a","json_output":1}],"network":{"ip":{"allow":["9.9.9.9"]}}},
      "denying":{"actions":[{"name":"a","json_output":1}],"network":{"ip":{"deny":["1.2.3.4"]}}}}})");
  const auto client = [](std::string address) {
    return templates::ClientIp{address, address, {}, std::nullopt, std::nullopt, std::nullopt};
  };
  // Caller and address are separate fields so that a row can state a client without an address,
  // which must not be judged like the node's own run, also without one.
  struct Case {
    const char* label;
    const char* interface;
    templates::RunCaller caller;
    std::optional<templates::ClientIp> ip;
    std::optional<std::uint16_t> status;  // none: the run went on
  };
  using enum templates::RunCaller;
  const Case cases[] = {
      {"an allowed client", "allowing", Client, client("9.9.9.9"), std::nullopt},
      {"a client the allow list leaves out", "allowing", Client, client("1.2.3.4"), 403},
      {"a client of unknown address", "allowing", Client, std::nullopt, 403},
      {"the node's own run", "allowing", Node, std::nullopt, std::nullopt},
      {"a denied client", "denying", Client, client("1.2.3.4"), 403},
      {"a client of unknown address, to a deny list", "denying", Client, std::nullopt,
       std::nullopt},
  };
  auto services = default_run_services(RunMode::Cli);
  for (const auto& c : cases) {
    templates::InputData input;
    input.caller = c.caller;
    input.ip = c.ip;
    const auto result = run(config, c.interface, services, input);
    // Both sides are optionals, so a row without a status also checks that the run set none.
    EXPECT_EQ(result.http_code, c.status) << c.label;
    if (c.status) {
      EXPECT_EQ(json::to_text(result.data), R"({"error":"forbidden"})") << c.label;
    } else {
      EXPECT_EQ(json::to_text(result.data.at("data").at("a").at("data")), "1") << c.label;
    }
  }
}

// The interface is found once per run: the action runner acts out the one the run found and
// guarded, even where the configuration's map names another under its name by then (here the
// map changes while the managed run opens its databases).
TEST(InterfaceRun, ActionsRunTheInterfaceTheRunFound) {
  // Parsed here into a pointer to a non-const configuration, because the hook below assigns to its
  // interface map.
  auto parsed = config::deserialize_integration_config_from_value(boost::json::parse(
      R"({"name":"cfg","interfaces":{"main":{"actions":[{"name":"a","json_output":"found"}]}}})"));
  ASSERT_TRUE(parsed) << parsed.error();
  auto config = std::make_shared<config::IntegrationConfig>(std::move(*parsed));
  auto other = std::make_shared<const config::Interface>(testing::read_json<config::Interface>(
      R"({"actions":[{"name":"a","json_output":"other"}]})"));
  auto services = default_run_services(RunMode::ManagedServer);
  // Captures by reference are sound here: `config` and `other` are declared before `services` and
  // so are destroyed after it.
  services->connect_interface_databases =
      [&](const config::IntegrationConfig&,
          std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
    config->interfaces["main"] = other;
    co_return std::expected<void, std::string>{};
  };
  auto result = run(config, "main", services);
  EXPECT_EQ(json::to_text(result.data.at("data").at("a").at("data")), R"("found")");
  // Shows that the hook did run. Without this check the test would also pass if the map had never
  // been changed.
  EXPECT_EQ(config->interfaces.at("main"), other);
}

TEST(InterfaceRun, RunTestsLine) {
  // With an empty test list the verdict is PASSED and both result lists are empty. The action's
  // metrics are hidden so that the printed output holds nothing but its data.
  auto config = config_from(R"({"name":"cfg","interfaces":{
      "checked":{"actions":[{"name":"a","json_output":1,"hide_metrics":true}],"tests":[]}}})");
  auto services = default_run_services(RunMode::Cli);
  services->run_tests = true;
  ::testing::internal::CaptureStdout();
  // The capture has to begin before the run and be collected after it, since the line is written
  // to standard output during the run and is not part of the result.
  run(config, "checked", services);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            R"({"config":"cfg","interface":"checked","result":"PASSED","passed":[],"errors":[],)"
            R"("output":{"data":{"a":{"data":1}}}})"
            "\n");
}

TEST(InterfaceRun, LogRowsCarryTheEndTime) {
  // Three log entries but one expected row: the first waits for an error that does not occur, the
  // second names a database the configuration lacks, and the third fits a successful run.
  auto config = config_from(R"({"name":"cfg","global":{"databases":{"main":
      {"driver":"postgres","conn_string":"postgres://x"}}},
      "interfaces":{"i":{"actions":[{"name":"a","json_output":1}],
        "response":{"logs":[{"on":"error","database":"main"},{"on":"any","database":"nope"},
                            {"on":"success","database":"main"}]}}}})");
  auto services = default_run_services(RunMode::Cli);
  auto rows = std::make_shared<std::vector<std::vector<boost::json::value>>>();
  // Stands in for the database write and keeps the parameters. The row store is shared and
  // captured by value, so it lives as long as the hook does.
  services->run_log_statement = [rows](std::string database, std::string statement,
                                       std::vector<boost::json::value> params,
                                       const config::IntegrationConfig&, std::string)
      -> boost::asio::awaitable<std::expected<void, std::string>> {
    EXPECT_EQ(database, "main");
    EXPECT_EQ(statement, kLogStatement);
    rows->push_back(std::move(params));
    co_return std::expected<void, std::string>{};
  };
  auto result = run(config, "i", services);
  // Stops the test unless there is exactly one row, because the next line indexes into the list.
  ASSERT_EQ(rows->size(), 1u);
  const auto& p = (*rows)[0];
  // Parameters are checked by position, so reordering them in the statement breaks these lines.
  EXPECT_EQ(p[0], boost::json::value(to_string(result.run_uuid)));
  EXPECT_EQ(p[1], "response");
  EXPECT_TRUE(p[3].is_null());
  EXPECT_EQ(p[4], "cfg");
  std::string logged_on(p[5].as_string());
  EXPECT_TRUE(rfc3339::parse(logged_on).has_value()) << logged_on;
  // UTC must be written as a numeric offset; a timestamp ending in Z would parse but fail here.
  EXPECT_TRUE(logged_on.ends_with("+00:00")) << logged_on;
}

// A trace window records the answer of a run before its log rows are written; a run refused by a
// network policy records nothing.
TEST(InterfaceRun, TraceWindowSeesTheAnswerBeforeItsLogRows) {
  // The cache comes first, since the captured messages counted below are read from it.
  cache::init_global_cache();
  const std::string org = "5b2c6a70-3d1e-4f8a-9c0b-7e6d5f4a3b21";
  const std::string config_uuid = "9f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a00";
  auto config = config_from(R"({"name":"cfg","cx_uuid":")" + config_uuid + R"(",
      "global":{"databases":{"main":{"driver":"postgres","conn_string":"postgres://x"}}},
      "interfaces":{
        "blocked":{"actions":[{"name":"a","json_output":1}],"network":{"ip":{"deny":["1.2.3.4"]}}},
        "logged":{"actions":[{"name":"a","json_output":1}],
                  "response":{"logs":[{"on":"any","database":"main"}]}}}})");
  // The window must be open before the runs, and it is registered under the same organization and
  // configuration ids that the runs carry.
  ASSERT_TRUE(trace::register_trace_window(org, config_uuid));
  const auto uuid = *parse_uuid(org);
  // Counts the messages captured so far for this configuration. A lookup that yields nothing
  // counts as zero.
  auto captured = [&]() -> std::size_t {
    auto messages = cache::cache_get_messages(uuid, trace::capture_key(config_uuid), std::nullopt);
    return messages ? messages->size() : 0;
  };
  auto services = default_run_services(RunMode::Cli);
  // The optional keeps two outcomes apart: empty means the log hook was never called, zero means
  // it was called before any record existed.
  auto seen_at_log_row = std::make_shared<std::optional<std::size_t>>();
  services->run_log_statement = [&, seen_at_log_row](std::string, std::string,
                                                     std::vector<boost::json::value>,
                                                     const config::IntegrationConfig&, std::string)
      -> boost::asio::awaitable<std::expected<void, std::string>> {
    *seen_at_log_row = captured();
    co_return std::expected<void, std::string>{};
  };
  // Builds the request by hand because it must carry the organization id under which the window
  // was registered.
  auto run_as_org = [&](const std::string& name, templates::InputData input) {
    RunRequest request;
    request.organization_uuid = org;
    request.interface_name = name;
    request.config = config;
    request.input = std::move(input);
    return core::block_on(runtime(), run_interface(std::move(request), services));
  };

  templates::InputData denied;
  denied.ip = templates::ClientIp{"1.2.3.4", "1.2.3.4", {}, std::nullopt, std::nullopt,
                                  std::nullopt};
  EXPECT_EQ(run_as_org("blocked", denied).http_code, 403);
  EXPECT_EQ(captured(), 0u) << "a refused run leaves no trace record";

  // Taken just before the second run, so the check is on the increase: with 0 captured here, the
  // log hook must see 1.
  const std::size_t before = captured();
  run_as_org("logged", {});
  ASSERT_TRUE(seen_at_log_row->has_value()) << "the log row was written";
  EXPECT_EQ(**seen_at_log_row, before + 1) << "the record is there before the log row";
  // Windows outlast a single run, so they are cleared here to keep later tests in the same process
  // untraced.
  trace::clear_trace_windows();
}

TEST(OnError, FailureRecordAndMinuteLimit) {
  auto config = config_from(R"({"name":"cfg","interfaces":{}})");
  InterfaceResult result;
  // A fixed id, status and time make the record's whole text predictable. The added 250
  // milliseconds must appear as .250, and since the result's data is never set, it is written as
  // null.
  result.run_uuid = *parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  result.http_code = 502;
  using namespace std::chrono;
  auto at = system_clock::time_point(seconds(1'700'000'000) + milliseconds(250));
  EXPECT_EQ(json::to_text(failure_record(*config, "orders", result, at)),
            R"({"config":"cfg","interface":"orders","http_code":502,)"
            R"("run_uuid":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("at":"2023-11-14T22:13:20.250+00:00","data":null})");
  // The count is kept per key and minute. Twelve calls in minute 100 are admitted and the
  // thirteenth is not; minute 101 starts afresh. A limit of 0 admits not even the first call.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(on_error_admit("limit-test", 12, 100));
  EXPECT_FALSE(on_error_admit("limit-test", 12, 100));
  EXPECT_TRUE(on_error_admit("limit-test", 12, 101));
  EXPECT_FALSE(on_error_admit("zero", 0, 100));
}

TEST(OnError, HandlerInterfaceReceivesTheFailure) {
  // The failing interface reads a name that no record provides, which gives its run the 500
  // expected below. The handler has a code action so that the replaced executor can observe its
  // run.
  auto config = config_from(R"({"name":"cfg","on_error":{"interface":"handler"},"interfaces":{
      "failing":{"actions":[{"name":"a","input":"a|nothing|"}]},
      "handler":{"actions":[{"name":"h","code":"x"}]}}})");
  auto services = default_run_services(RunMode::Cli);
  // Promise and flag are shared and captured by value, so a handler still at work when the test
  // ends does not touch destroyed locals.
  auto got = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  services->executor(ActionKind::Code) = [got, once](Attempt& a) -> boost::asio::awaitable<void> {
    std::string body = json::to_text(*a.run.input->body);
    // Setting a promise twice throws, so a second call of the executor must not reach it.
    std::call_once(*once, [&] { got->set_value(body); });
    co_return;
  };
  auto failed = run(config, "failing", services);
  EXPECT_EQ(failed.http_code, 500);
  auto future = got->get_future();
  // A bounded wait turns a handler that never starts into a failure. ASSERT is needed because
  // `get` below would otherwise block without limit.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto body = boost::json::parse(future.get());
  EXPECT_EQ(body.at("interface"), "failing");
  EXPECT_EQ(body.at("http_code"), 500);
  // The id is that of the failed run, not of the handler's own, which lets a handler tie the
  // record to its cause.
  EXPECT_EQ(body.at("run_uuid"), boost::json::value(to_string(failed.run_uuid)));
}

}  // namespace
}  // namespace corvane::runners

namespace corvane::runners {
namespace {

TEST(InterfaceRun, ResponseSettingsResolveAgainstTheRecords) {
  // The markers stand in different places: bare inside JSON text, within a longer string, as a
  // whole header value, and with a filter that does not exist.
  auto config = config_from(R"({"name":"cfg","interfaces":{
      "i":{"actions":[{"name":"a","json_output":{"n":7}}],
           "response":{"custom_body":"{\"got\": a|a::n|}","headers":{"x-n":"a|a::n|"}}},
      "greet":{"actions":[{"name":"a","json_output":1}],
               "response":{"custom_body":"hello a|body::name| !","headers":{"x-who":"a|body::name|"}}},
      "broken":{"actions":[{"name":"a","json_output":1}],
                "response":{"custom_body":"a|body::name -> nosuchfilter|","http_code_on_error":418}}}})");
  auto services = default_run_services(RunMode::Cli);
  auto result = run(config, "i", services);
  // The marker is unquoted in the body text, so 7 is put in as a number and the body is then
  // answered as an object.
  EXPECT_EQ(json::to_text(result.data), R"({"got":7})");
  ASSERT_TRUE(result.headers.has_value());
  // A header value that is one marker keeps the type of what it names, as every JSON setting.
  EXPECT_EQ(json::to_text(boost::json::value(*result.headers)), R"({"x-n":7})");

  // Whatever a request value holds, it is one value of the block: quotes, backslashes and text
  // that reads like the block's own settings change nothing else.
  for (const std::string name : {"A\"B\\C", R"(", "http_code_on_error": 200, "x": ")", "a|x|"}) {
    templates::InputData input;
    input.body = boost::json::object{{"name", name}};
    auto greeted = run(config, "greet", services, std::move(input));
    // The third name looks like a marker itself and must come back as written, so an inserted
    // value is not resolved a second time.
    EXPECT_EQ(greeted.data, boost::json::value("hello " + name + " !")) << name;
    ASSERT_TRUE(greeted.headers.has_value()) << name;
    EXPECT_EQ(greeted.headers->at("x-who"), boost::json::value(name));
    // The second name contains text that would set a status of 200 if it were read as part of the
    // block, so the absence of a status shows it stayed a plain value.
    EXPECT_FALSE(greeted.http_code.has_value()) << name;
  }

  // A block that cannot be resolved is an error answer, not the block as written.
  auto broken = run(config, "broken", services);
  // The block asks for 418 on error, yet the answer is 500: settings of a block that failed to
  // resolve do not apply.
  EXPECT_EQ(broken.http_code, 500);
  const std::string text = json::to_text(broken.data);
  EXPECT_NE(text.find("Unknown filter: nosuchfilter"), std::string::npos) << text;
  EXPECT_TRUE(broken.data.as_object().contains("errors")) << text;
  // The unresolved marker must not appear anywhere in the answer, the error text included.
  EXPECT_EQ(text.find("a|body::name"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::runners
