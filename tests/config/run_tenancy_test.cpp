// Who a managed run acts for: the stamp the node puts on a configuration decides, whatever the
// configuration's text or the entry's name for the organization said.

#include <gtest/gtest.h>

#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"

namespace corvane::config {
namespace {

// The canonical text form, in lower case with hyphens. The tests compare it as text with what is
// written back, so a capital here would fail them.
constexpr std::string_view kOrg = "0b1c7d2e-4f6a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr std::string_view kOther = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d";
constexpr std::string_view kConfig = "9f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a00";

// Both members are taken as text, so a case can hold an empty or unreadable value as well as a
// UUID. Leaving out the second argument leaves `cx_uuid` absent.
IntegrationConfig stamped(std::optional<std::string> org, std::optional<std::string> config = {}) {
  IntegrationConfig out;
  out.name = "c";
  out.cx_org_uuid = std::move(org);
  out.cx_uuid = std::move(config);
  return out;
}

TEST(RunTenancy, BindingReplacesWhatTheTextSaid) {
  const Uuid org = *parse_uuid(kOrg);
  const Uuid config = *parse_uuid(kConfig);
  struct Case {
    std::string name;
    IntegrationConfig before;
    std::optional<Uuid> checked;
    std::optional<std::string> cx_uuid;
  };
  // An absent `checked` must clear `cx_uuid` even where the text named one. The last case gives 32
  // capital digits without hyphens and expects the hyphenated lower-case form of the same UUID.
  const Case cases[] = {
      {"nothing named", stamped(std::nullopt), std::nullopt, std::nullopt},
      {"another organization and its configuration named",
       stamped(std::string(kOther), "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"), std::nullopt,
       std::nullopt},
      {"empty and unreadable members", stamped(std::string(), "shop"), std::nullopt, std::nullopt},
      {"a checked configuration, canonical", stamped(std::string(kOther), "9F1E2D3C4B5A49788A6B5C4D3E2F1A00"),
       config, std::string(kConfig)},
  };
  // Taken by value because `bind_tenancy` changes the configuration in place and the table is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    bind_tenancy(c.before, RunTenancy{org, c.checked});
    EXPECT_EQ(c.before.cx_org_uuid, std::optional<std::string>(kOrg));
    EXPECT_EQ(c.before.cx_uuid, c.cx_uuid);
    // Reading the stamp back must give the same two identifiers that were bound, an absent
    // configuration included.
    auto back = tenancy_of(c.before);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->organization, org);
    EXPECT_EQ(back->configuration, c.checked);
  }
  // Without a readable organization there is no tenancy at all, while an unreadable configuration
  // only leaves that one part absent.
  EXPECT_FALSE(tenancy_of(stamped(std::nullopt)));
  EXPECT_FALSE(tenancy_of(stamped(std::string("acme"))));
  EXPECT_FALSE(tenancy_of(stamped(std::string(kOrg), "acme"))->configuration);
}

TEST(RunTenancy, TheStampDecidesTheRunsOrganization) {
  std::string upper(kOrg);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple(kOrg);
  // Dropping the four hyphens leaves the 32-digit form, one more spelling of the same UUID.
  std::erase(simple, '-');
  struct Case {
    std::string name;
    std::optional<std::string> stamp;
    std::string requested;
    std::string expected;  // the organization, or the refusal
  };
  const std::string mismatch = "the run's organization does not own its configuration";
  const std::string nameless = "a managed run needs the UUID of its organization";
  const Case cases[] = {
      {"the same UUID", std::string(kOrg), std::string(kOrg), std::string(kOrg)},
      {"another form of it", std::string(kOrg), "{" + upper + "}", std::string(kOrg)},
      {"a stamp in capitals", upper, simple, std::string(kOrg)},
      {"a custom path yields to the stamp", std::string(kOrg), "shopb", std::string(kOrg)},
      {"nothing named", std::string(kOrg), "", std::string(kOrg)},
      {"another organization", std::string(kOrg), std::string(kOther), mismatch},
      {"no stamp, a UUID named", std::nullopt, upper, std::string(kOrg)},
      {"no stamp, a custom path", std::nullopt, "shopb", nameless},
      {"no stamp, nothing named", std::nullopt, "", nameless},
      {"an unreadable stamp", std::string("shopb"), "", nameless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = managed_run_organization(stamped(c.stamp), c.requested);
    // The UUID or the refusal is reduced to one string, so a single column of the table covers
    // both outcomes.
    EXPECT_EQ(decided ? to_string(*decided) : decided.error(), c.expected);
  }
}

}  // namespace
}  // namespace corvane::config
