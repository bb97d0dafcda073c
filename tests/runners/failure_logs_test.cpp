// What a failed action tells the operator besides its answer: its `error_log` once the action has
// finally failed (spent retries, a refusal that is not retried, a failing check), one ERROR
// "{kind} error" per failed attempt with the cause, the failing tests' texts included, and a visit
// its time limit abandons told the same way with the times it took; none of it repeats the
// caller's credentials.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "runners/default_services.hpp"
#include "support/log_lines.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using runners::testing::config_from;
using runners::testing::run;
namespace bj = boost::json;

// A stand-in HTTP row answering the scripted statuses in turn (the last one again and again);
// a status of 300 or more fails the attempt as the HTTP row does.
std::shared_ptr<RunServices> scripted_http(std::vector<std::int64_t> statuses) {
  auto services = default_run_services(RunMode::Cli);
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  services->executor(ActionKind::Http) = [statuses,
                                          calls](Attempt& a) -> boost::asio::awaitable<void> {
    const std::size_t i = (*calls)++;
    const auto status = statuses[std::min(i, statuses.size() - 1)];
    a.record.set_data(bj::object{{"status", status}, {"headers", bj::object{}}});
    if (status >= 300) a.record.error = "http status " + std::to_string(status);
    co_return;
  };
  return services;
}

std::shared_ptr<const config::IntegrationConfig> one_action(std::string_view action) {
  return config_from(std::string(R"({"name":"cfg","interfaces":{"i":{"actions":[)") +
                     std::string(action) + "]}}}");
}

templates::InputData request(std::string_view body, std::string_view headers = "{}") {
  templates::InputData input;
  input.body = bj::parse(body);
  input.headers = bj::parse(headers);
  return input;
}

std::vector<std::string> messages_of(const std::vector<bj::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.at("fields").at("message").as_string());
  return out;
}

// The events of the action's own log lists (target corvane_logger) whose message starts with
// `prefix`.
std::vector<bj::object> own_log_lines(std::string_view prefix) {
  std::vector<bj::object> out;
  for (const auto& line : corvane::testing::LogLines::get().lines()) {
    auto event = bj::parse(line).as_object();
    const auto& message = event.at("fields").at("message").as_string();
    if (event.at("target") == "corvane_logger" && std::string_view(message).starts_with(prefix))
      out.push_back(std::move(event));
  }
  return out;
}

constexpr std::string_view kLogs =
    R"("error_log":[{"msg":"failed a|body::id|","level":"error"}],)"
    R"("success_log":[{"msg":"succeeded a|body::id|","level":"info"}],)";

// The `error_log` is written once, when the action's last attempt has failed, with its markers
// resolved; a success writes the `success_log` instead, even after failed attempts. Each failed
// attempt logs its own ERROR with its cause.
TEST(FailureLogs, TheErrorLogIsWrittenOnceTheActionHasFailed) {
  auto& log = corvane::testing::LogLines::get();
  const std::string retry = R"("retry":{"attempts":3,"delay":0,"jitter":"none"},)";
  const struct {
    const char* label;
    std::vector<std::int64_t> statuses;
    std::string settings;
    const char* own_line;
    std::size_t attempt_errors;
  } cases[] = {
      {"retries spent", {503}, retry, "failed 7", 3},
      {"a refusal that is not retried", {400}, retry, "failed 7", 1},
      {"a check that fails", {200},
       R"("assert":{"tests":[{"value":"status","is_equal_to":201}]},)", "failed 7", 1},
      {"success after a failed attempt", {503, 200}, retry, "succeeded 7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.clear();
    auto config = one_action(std::string(R"({"name":"Call",)") + std::string(kLogs) + c.settings +
                             R"("http":{"url":"http://x"}})");
    auto result = run(config, "i", scripted_http(c.statuses), request(R"({"id":7})"));
    const auto own = own_log_lines("failed");
    const auto wins = own_log_lines("succeeded");
    const auto& lines = std::string_view(c.own_line).starts_with("failed") ? own : wins;
    EXPECT_EQ(messages_of(lines), std::vector<std::string>{c.own_line}) << log.text(0);
    EXPECT_EQ(own.size() + wins.size(), 1u) << log.text(0);
    for (const auto& line : own) EXPECT_EQ(line.at("level"), "ERROR");
    EXPECT_EQ(log.events("http error").size(), c.attempt_errors) << json::to_text(result.data);
  }
}

// An action that fails by a check logs one ERROR with the failing tests' texts, as its answer's
// errors hold them (a configured error_message replaces the answer's error, not the cause); one
// whose kind failed too tells both causes in that one line; an action of no kind is an
// "action error".
TEST(FailureLogs, AFailingCheckIsToldWithItsTestsTexts) {
  auto& log = corvane::testing::LogLines::get();
  const struct {
    const char* label;
    const char* action;
    std::vector<std::int64_t> statuses;
    const char* event;
    const char* kind_cause;  // what failed before the check, else none
  } cases[] = {
      {"the input's check", R"({"name":"A","input":"a|body|",
         "assert":{"error_message":"not the order","tests":[{"value":"id","is_equal_to":8}]}})",
       {200}, "action error", nullptr},
      {"a literal's check", R"({"name":"A","json_output":{"id":7},
         "assert":{"tests":[{"value":"id","is_equal_to":8}]}})",
       {200}, "json_output error", nullptr},
      {"a failed call's check", R"({"name":"A","http":{"url":"http://x"},
         "assert":{"tests":[{"value":"status","is_equal_to":200}]}})",
       {500}, "http error", "http status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.clear();
    auto result = run(one_action(c.action), "i", scripted_http(c.statuses), request(R"({"id":7})"));
    const auto& entry = result.data.at("data").at("A").as_object();
    ASSERT_TRUE(entry.contains("errors")) << json::to_text(result.data);
    std::string texts;
    for (const auto& text : entry.at("errors").as_array())
      texts += (texts.empty() ? "" : "; ") + std::string(text.as_string());
    const std::string cause = c.kind_cause ? std::string(c.kind_cause) + "; " + texts : texts;
    const auto events = log.events(c.event);
    ASSERT_EQ(events.size(), 1u) << log.text(0);
    EXPECT_EQ(events[0].at("level"), "ERROR");
    EXPECT_EQ(events[0].at("fields").at("error"), bj::value(cause));
    EXPECT_EQ(events[0].at("fields").at("name"), "A");
  }
}

// A visit its time limit abandons is told as any failure: one ERROR with the time-out as its
// cause and the times the visit took, which its answer shows too, and its `error_log` with the
// markers the visit resolved.
TEST(FailureLogs, AnAbandonedVisitIsToldWithItsTimes) {
  auto& log = corvane::testing::LogLines::get();
  auto services = default_run_services(RunMode::Cli);
  services->executor(ActionKind::Delay) = [](Attempt&) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::seconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  log.clear();
  auto result = run(one_action(std::string(R"({"name":"Slow",)") + std::string(kLogs) +
                               R"("delay":"30s","timeout":50})"),
                    "i", services, request(R"({"id":7})"));
  const auto& entry = result.data.at("data").at("Slow").as_object();
  const std::string cause = "action timeout after 50ms  deadline has elapsed";
  EXPECT_EQ(entry.at("error"), bj::value(cause));
  EXPECT_GE(entry.at("time.ms").to_number<std::int64_t>(), 50) << json::to_text(entry);
  EXPECT_GT(entry.at("time.start.ms").to_number<std::int64_t>(), 0) << json::to_text(entry);

  const auto events = log.events("delay error");
  ASSERT_EQ(events.size(), 1u) << log.text(0);
  const auto& fields = events[0].at("fields").as_object();
  EXPECT_EQ(fields.at("error"), bj::value(cause));
  EXPECT_EQ(fields.at("start_ms"), entry.at("time.start.ms"));
  EXPECT_EQ(fields.at("elapsed_ms"), entry.at("time.ms"));
  EXPECT_EQ(messages_of(own_log_lines("failed")), std::vector<std::string>{"failed 7"});
  EXPECT_TRUE(own_log_lines("succeeded").empty());
}

// The caller's credentials read "<redacted>" in the failure's ERROR and in its `error_log`,
// wherever a marker or a check's text put them.
TEST(FailureLogs, NoFailureLineRepeatsTheCallersCredentials) {
  auto& log = corvane::testing::LogLines::get();
  log.clear();
  auto result = run(one_action(R"({"name":"Token","input":"a|headers|",
      "error_log":[{"msg":"refused a|headers::authorization|","level":"error"}],
      "assert":{"tests":[{"value":"authorization","is_equal_to":"nobody"}]}})"),
                    "i", default_run_services(RunMode::Cli),
                    request("{}", R"({"authorization":"Bearer tok-5d1e9a7c"})"));
  EXPECT_TRUE(result.data.at("data").at("Token").as_object().contains("errors"))
      << json::to_text(result.data);
  EXPECT_EQ(messages_of(own_log_lines("refused")), std::vector<std::string>{"refused <redacted>"});
  ASSERT_EQ(log.events("action error").size(), 1u) << log.text(0);
  EXPECT_EQ(log.text(0).find("tok-5d1e9a7c"), std::string::npos) << log.text(0);
}

}  // namespace
}  // namespace corvane::runners
