// The one event of a failed action: every kind's failure, whatever its executor, is one ERROR
// "{kind} error" of the action runner with the configuration, the interface, the action and the
// failure's cause; and a failure's envelope, its errors and its log lines leave out the caller's
// credentials by one rule.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json_write.hpp"
#include "runners/caller_credentials.hpp"
#include "runners/default_services.hpp"
#include "support/log_lines.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using runners::testing::config_from;
using runners::testing::run;
namespace bj = boost::json;

TEST(FailedActions, EveryKindLogsOneErrorWithItsCause) {
  auto& log = corvane::testing::LogLines::get();
  const struct {
    const char* action;
    const char* event;
    const char* cause;
  } cases[] = {
      {R"({"name":"A","aws":{"upload_object":{"bucket":"b","key":"k","base64_bytes":""}}})",
       "aws error", "aws action: credential name not found"},
      {R"({"name":"A","http":{"url":"http://127.0.0.1:1/"}})", "http error", nullptr},
      {R"({"name":"A","sftp":{"host":"127.0.0.1","port":1,"user":"u","password":"p",
           "operation":"list","path":"/"}})",
       "sftp error", nullptr},
      {R"({"name":"A","state":{"get":{"key":"k"}}})", "state error",
       "action kind 'state' is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto services = default_run_services(RunMode::Cli);
    // A kind without its executor fails as not available, a failure like any other.
    services->executor(ActionKind::State) = nullptr;
    log.clear();
    auto config = config_from(std::string(R"({"name":"cfg","interfaces":{"i":{"actions":[)") +
                              c.action + "]}}}");
    auto result = run(config, "i", services);
    EXPECT_TRUE(result.http_code.has_value()) << json::to_text(result.data);
    const auto events = log.events(c.event);
    ASSERT_EQ(events.size(), 1u) << json::to_text(result.data);
    EXPECT_EQ(events[0].at("level"), "ERROR");
    EXPECT_EQ(events[0].at("target"), "corvane_actions::run_actions");
    const auto& fields = events[0].at("fields").as_object();
    EXPECT_EQ(fields.at("config"), "cfg");
    EXPECT_EQ(fields.at("interface"), "i");
    EXPECT_EQ(fields.at("name"), "A");
    const auto& entry = result.data.at("data").at("A").as_object();
    const auto& error = entry.contains("error") ? entry.at("error") : entry.at("errors").at(0);
    EXPECT_EQ(fields.at("error"), error);
    if (c.cause != nullptr) {
      EXPECT_EQ(fields.at("error"), bj::value(c.cause));
    }
  }
}

TEST(FailedActions, CredentialTextsAreRedactedWhereverTheyStand) {
  templates::InputData input;
  input.headers = boost::json::parse(
      R"({"authorization":"Bearer tok-123456","cookie":"sid=abcdef","x-api-key":"k1",
          "x-trace":"trace-999999","proxy-authorization":["Basic dXNlcjpwYXNz"]})");
  const auto texts = caller_credentials(&input);
  // Each value and the credential after its scheme, longest first; a short one is left out.
  EXPECT_EQ(texts, (std::vector<std::string>{"Basic dXNlcjpwYXNz", "Bearer tok-123456",
                                             "dXNlcjpwYXNz", "sid=abcdef", "tok-123456"}));
  const struct {
    const char* value;
    const char* redacted;
  } cases[] = {
      {R"({"authorization":"Bearer tok-123456","x-trace":"trace-999999"})",
       R"({"authorization":"<redacted>","x-trace":"trace-999999"})"},
      {R"(["token tok-123456 then tok-123456",{"deep":["sid=abcdef"]}])",
       R"(["token <redacted> then <redacted>",{"deep":["<redacted>"]}])"},
      {R"({"tok-123456":1,"k1":2})", R"({"<redacted>":1,"k1":2})"},
      {R"([1,true,null,"nothing here"])", R"([1,true,null,"nothing here"])"},
  };
  for (const auto& c : cases) {
    auto value = boost::json::parse(c.value);
    redact_texts(value, texts);
    EXPECT_EQ(json::to_text(value), c.redacted) << c.value;
  }
  EXPECT_TRUE(caller_credentials(nullptr).empty());

  // A log line and a failure's errors take the answer's one rule.
  const std::string cause = "Cannot convert 'Bearer tok-123456' nor 'tok-123456'; k1 stays";
  const std::string told = "Cannot convert '<redacted>' nor '<redacted>'; k1 stays";
  EXPECT_EQ(redact_credentials(cause, texts), told);
  EXPECT_EQ(redact_credentials(cause, &input), told);
  EXPECT_EQ(redact_credentials(cause, static_cast<const templates::InputData*>(nullptr)), cause);
  std::optional<std::vector<std::string>> errors = std::vector<std::string>{cause, "sid=abcdef"};
  redact_credentials(errors, texts);
  EXPECT_EQ(errors, (std::vector<std::string>{told, "<redacted>"}));
}

}  // namespace
}  // namespace corvane::runners
