// The `sftp` and `email` rows of the action runner over the real connectors: what reaches the
// action's record (data, error, errors, message) and the "email error" event.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../email/smtp_peer.hpp"
#include "core/json_write.hpp"
#include "runners/default_services.hpp"
#include "sftp/sftp_action.hpp"
#include "support/log_lines.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using runners::testing::config_from;
using runners::testing::run;

// Runs whole configurations through the action runner with the default services and checks what a
// connector's outcome becomes in the run's result. Each test builds a JSON configuration, runs its
// interface "i" and reads result.data; the email tests also ask the SMTP peer what was delivered,
// and one of them reads the captured log. json_string gives a quoted and escaped JSON literal, so
// a value spliced into the configuration text cannot break it.
std::string json_string(std::string_view s) { return json::to_text(boost::json::value(s)); }

// The action gives no host_key, so the expected error is the one about the host key and not a
// failed connection; no SSH server is needed.
TEST(ConnectorRows, SftpFailureIsTheActionsError) {
  auto services = default_run_services(RunMode::Cli);
  auto config = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
      {"name":"files","sftp":{"host":"127.0.0.1","port":1,"user":"u","password":"p",
                              "operation":"list","path":"/"}}]}}})");
  auto result = run(config, "i", services);
  const auto text = json::to_text(result.data);
  EXPECT_TRUE(result.http_code.has_value()) << text;
  // The message is searched for in its JSON form, quotes included, so it has to appear as a whole
  // string value, escaped as in the serialized result.
  EXPECT_NE(text.find(json_string(sftp::kHostKeyRequired)), std::string::npos) << text;
}

TEST(ConnectorRows, SftpListIsTheActionsData) {
  REQUIRE_SERVICE_ENV(port, "CORVANE_TEST_SSH_PORT", "sshd.sh");
  const std::string home = *corvane::testing::service_env("CORVANE_TEST_SSH_HOME");
  auto services = default_run_services(RunMode::Cli);
  // The port is spliced in bare because it has to be a JSON number; the other values go through
  // json_string and bring their own quotes.
  auto config = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
      {"name":"files","sftp":{"host":"127.0.0.1","port":)" + port + R"(,
        "user":)" + json_string(*corvane::testing::service_env("CORVANE_TEST_SSH_USER")) + R"(,
        "password":)" + json_string(*corvane::testing::service_env("CORVANE_TEST_SSH_PASSWORD")) + R"(,
        "host_key":)" + json_string(*corvane::testing::service_env("CORVANE_TEST_SSH_ED25519_FINGERPRINT")) + R"(,
        "operation":"list","path":)" + json_string(home) + R"(}}]}}})");
  auto result = run(config, "i", services);
  ASSERT_FALSE(result.http_code.has_value()) << json::to_text(result.data);
  // The outer "data" holds one entry per action name, the inner one is the action's own data, here
  // the listing.
  EXPECT_TRUE(result.data.at("data").at("files").at("data").is_array()) << json::to_text(result.data);
}

TEST(ConnectorRows, EmailOutcomes) {
  REQUIRE_SMTP_PEER(peer);
  auto& log = corvane::testing::LogLines::get();
  auto services = default_run_services(RunMode::Cli);
  // A fresh address per run lets peer.delivered(to) find this test's mail alone.
  const std::string to = email::testing::unique_address("row");
  const std::string smtp = R"({"server":"127.0.0.1","port":)" + std::to_string(peer.starttls) +
                           R"(,"user":)" + json_string(peer.user) + R"(,"pass":)" + json_string(peer.pass) + "}";
  // Both actions share the SMTP settings and differ in the recipient: the "reject-" prefix makes
  // the peer refuse the second mail. In the first, params ["Bo"] fills ${1} of the template, so
  // the subject becomes "Hello Bo".
  auto config = config_from(R"({"name":"cfg",
      "global":{"templates":{"greet":"Hello ${1}"}},
      "interfaces":{"i":{"actions":[
        {"name":"sent","email":{"smtp":)" + smtp + R"(,"from":"noreply@corvane.test",
          "to":")" + to + R"(","subject":"a|template::greet|","params":["Bo"],"text":"hi",
          "success_message":"mail is out"}},
        {"name":"refused","email":{"smtp":)" + smtp + R"(,"from":"noreply@corvane.test",
          "to":"reject-)" + to + R"(","subject":"s","text":"hi","error_message":"mail failed"}}
      ]}}})");
  // Events of earlier tests have to go, or the count of "email error" events below would include
  // them.
  log.clear();
  auto result = run(config, "i", services);
  const auto text = json::to_text(result.data);
  auto delivered = peer.delivered(to);
  ASSERT_EQ(delivered.size(), 1u) << text;
  const std::string sent_data(delivered[0].at("data").as_string());
  EXPECT_NE(sent_data.find("Subject: Hello Bo\r\n"), std::string::npos) << sent_data;
  EXPECT_NE(text.find("mail is out"), std::string::npos) << text;
  EXPECT_NE(text.find("mail failed"), std::string::npos) << text;
  // The configured error_message does not replace the cause: both texts are in the result.
  EXPECT_NE(text.find("Could not send email: permanent error (550)"), std::string::npos) << text;
  auto events = log.events("email error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("level").as_string(), "ERROR");
  const auto& fields = events[0].at("fields");
  EXPECT_EQ(fields.at("name").as_string(), "refused");
  EXPECT_EQ(fields.at("config").as_string(), "cfg");
  EXPECT_TRUE(std::string_view(fields.at("error").as_string()).starts_with("Could not send email: "));
}

TEST(ConnectorRows, EmailFieldsAreEvaluatedOnce) {
  REQUIRE_SMTP_PEER(peer);
  ::setenv("CX_ROWS_TEST_SECRET", "s3cr3t", 1);
  auto services = default_run_services(RunMode::Cli);
  const std::string to = email::testing::unique_address("once");
  auto config = config_from(R"({"name":"cfg","interfaces":{"i":{"actions":[
        {"name":"sent","email":{"smtp":{"server":"127.0.0.1","port":)" +
                            std::to_string(peer.plain) + R"(,"tls":false,"user":"","pass":""},
          "from":"noreply@corvane.test","to":")" + to + R"(",
          "subject":"a|body::subject|","text":"a|body::text|"}}]}}})");
  // Request data that looks like a template stays text: it is never evaluated.
  templates::InputData input;
  // The subject marker resolves to this text, itself a marker. A second evaluation would put
  // s3cr3t into the mail, so the secret must be absent and the marker must arrive literally.
  input.body = boost::json::parse(
      R"({"subject":"a|env::CX_ROWS_TEST_SECRET|","text":"body a|env::CX_ROWS_TEST_SECRET|"})");
  auto result = run(config, "i", services, std::move(input));
  ASSERT_FALSE(result.http_code.has_value()) << json::to_text(result.data);
  auto delivered = peer.delivered(to);
  ASSERT_EQ(delivered.size(), 1u);
  const std::string data(delivered[0].at("data").as_string());
  EXPECT_EQ(data.find("s3cr3t"), std::string::npos) << data;
  EXPECT_NE(data.find("Subject: a|env::CX_ROWS_TEST_SECRET|\r\n"), std::string::npos) << data;
}

}  // namespace
}  // namespace corvane::runners
