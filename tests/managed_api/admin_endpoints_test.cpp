// Database statistics for operator accounts only, and the module type entries of the schema.

#include <cstdlib>

#include <gtest/gtest.h>

#include "managed_api/admin_endpoints.hpp"
#include "support.hpp"

namespace corvane::managed_api {
namespace {

using testing::call;
using testing::Console;

http_server::HttpResponse stats(std::string method, std::optional<std::string> email) {
  testing::Console::instance();
  http_server::HeaderList headers;
  if (email) {
    headers.push_back({"corvane-jwt", Console::instance().sign(
                                          Console::claims(testing::new_uuid(), {}, *email))});
  }
  return call(std::move(method), "/internal/database/stats", std::move(headers));
}

TEST(DatabaseStats, OperatorsOnly) {
  ::unsetenv("CORVANE__OPERATOR_EMAIL_DOMAIN");
  ::unsetenv("CORVANE__OPERATOR_EMAIL");
  // Without the settings nobody is an operator.
  EXPECT_EQ(stats("GET", "ops@corvane.example").body, R"({"success":false,"error":"forbidden"})");
  ::setenv("CORVANE__OPERATOR_EMAIL_DOMAIN", "corvane.example", 1);
  ::setenv("CORVANE__OPERATOR_EMAIL", "Boss@Elsewhere.example", 1);
  EXPECT_EQ(stats("GET", std::nullopt).body, R"({"msg":"token missing","success":"false"})");
  EXPECT_EQ(stats("GET", std::nullopt).status, 403u);
  const std::pair<std::string, bool> emails[] = {
      {"ops@corvane.example", true},      {"  OPS@Corvane.Example ", true},
      {"boss@elsewhere.example", true},   {"ops@sub.corvane.example", false},
      {"ops@corvane.example.org", false}, {"corvane.example@x.org", false},
  };
  for (const auto& [email, admitted] : emails) {
    auto response = stats("GET", email);
    EXPECT_EQ(response.status, admitted ? 202u : 403u) << email;
    if (admitted) {
      EXPECT_EQ(response.body, "{}");
    }
  }
  EXPECT_EQ(stats("POST", "ops@corvane.example").body, R"({"msg":"","success":"false"})");
  auto refused = call("GET", "/internal/database/stats", {{"content-type", "text/plain"}});
  EXPECT_EQ(refused.status, 415u);
  EXPECT_TRUE(is_operator_email("\xe2\x80\x83ops@CORVANE.example"));
  ::unsetenv("CORVANE__OPERATOR_EMAIL_DOMAIN");
  ::unsetenv("CORVANE__OPERATOR_EMAIL");
}

TEST(ModuleTypes, EntriesInNameOrder) {
  auto definitions = boost::json::parse(R"({"Schedule":{"type":"object"},"Database":{"a":1}})");
  auto entries = module_type_entries({"Database", "Assert", "Action", "NetworkPolicy", "Schedule"},
                                     definitions);
  EXPECT_EQ(json::to_text(entries),
            R"([{"type":"Database","schema":{"a":1}},{"type":"Schedule","schema":{"type":"object"}}])");
  EXPECT_TRUE(module_type_entries({"Database"}, boost::json::object{}).empty());
  EXPECT_TRUE(module_type_entries({"Database"}, boost::json::value(5)).empty());
}

}  // namespace
}  // namespace corvane::managed_api
