// A stored configuration made into the one a managed run uses: read as the file loader reads a
// resolved file, bound to its row whatever the document says, and refused with the step that
// failed.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"
#include "core/uuid.hpp"
#include "runners/process_services.hpp"
#include "runners/stored_config.hpp"
#include "support/test_runtime.hpp"

namespace corvane::runners {
namespace {

using Step = StoredConfigError::Step;

constexpr const char* kOrganization = "5d1c7a20-3b4e-4f6a-8c9d-0e1f2a3b4c5d";
constexpr const char* kConfiguration = "6e2d8b31-4c5f-4a7b-9d0e-1f2a3b4c5d6e";
constexpr const char* kOther = "7f3e9c42-5d6a-4b8c-8e1f-2a3b4c5d6e7f";

config::RunTenancy tenancy() {
  return config::RunTenancy{*parse_uuid(kOrganization), *parse_uuid(kConfiguration)};
}

TEST(StoredConfig, NumbersWhereTextIsExpectedReadAsTextAndTheRowDecidesTheTenancy) {
  install_process_services(RunMode::ManagedServer);
  // The document names another organization and configuration: the row's stand.
  const auto document = boost::json::parse(
      std::string(R"({"name":"typed","cx_uuid":")") + kOther + R"(","cx_org_uuid":")" + kOther +
      R"(","global":{"variables":{"n":5,"on":true}},"interfaces":{"i":{)"
      R"("description":"a|var::n|","summary":"a|var::on|",)"
      R"("actions":[{"name":"a","json_output":{"n":"a|var::n|"}}]}}})");
  const auto row = tenancy();
  auto prepared =
      corvane::testing::run_on_test_runtime(prepare_stored_config(document, row, "production"));
  ASSERT_TRUE(prepared) << prepared.error().message;
  const auto& config = **prepared;
  EXPECT_EQ(config.cx_org_uuid, std::optional<std::string>(kOrganization));
  EXPECT_EQ(config.cx_uuid, std::optional<std::string>(kConfiguration));
  const auto& interface = *config.interfaces.at("i");
  EXPECT_EQ(interface.description, std::optional<std::string>("5"));
  EXPECT_EQ(interface.summary, std::optional<std::string>("true"));

  // Read again from the prepared one (as the HTTP road does from its cached list): the same.
  auto again = corvane::testing::run_on_test_runtime(prepare_stored_config(*prepared, "staging"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->cx_org_uuid, std::optional<std::string>(kOrganization));
}

TEST(StoredConfig, FailuresNameTheirStep) {
  install_process_services(RunMode::ManagedServer);
  const auto row = tenancy();
  struct Case {
    const char* name;
    const char* document;
    Step step;
  };
  const Case cases[] = {
      {"no configuration", R"({"interfaces":7})", Step::Read},
      {"no document", "null", Step::Read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = boost::json::parse(c.document);
    auto prepared =
        corvane::testing::run_on_test_runtime(prepare_stored_config(document, row, "production"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().step, c.step);
  }
  // A configuration read without its row's organization is no stored one.
  auto unbound = std::make_shared<const config::IntegrationConfig>();
  auto prepared =
      corvane::testing::run_on_test_runtime(prepare_stored_config(unbound, "production"));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().step, Step::Read);
}

}  // namespace
}  // namespace corvane::runners
