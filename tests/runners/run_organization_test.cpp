// The organization a run acts for: decided once where the run is set up, and carried to every
// action as that decided value.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runners/default_services.hpp"
#include "runners/run_organization.hpp"
#include "runners/run_owner.hpp"
#include "support.hpp"

namespace corvane::runners {
namespace {

using testing::config_from;
using testing::runtime;

// Both constants are canonical lower-case text, so kOurs can be compared directly with the text a
// decision returns. The braced upper-case spelling used further down names the same UUID but
// equals kOurs only once it has been parsed.
constexpr std::string_view kOurs = "5b2c6a70-3d1e-4f8a-9c0b-7e6d5f4a3b21";
constexpr std::string_view kTheirs = "0d6f0a52-8c1e-4b7a-9e3d-2f5a6b7c8d9e";

// An empty organization leaves the cx_org_uuid member out altogether instead of writing an empty
// string, so such a case tests an absent stamp. The trailing comma belongs to the stamp text,
// which keeps the JSON valid with or without it.
std::shared_ptr<const config::IntegrationConfig> stamped(std::string_view organization) {
  std::string stamp =
      organization.empty() ? "" : R"("cx_org_uuid":")" + std::string(organization) + R"(",)";
  return config_from(R"({"name":"cfg",)" + stamp +
                     R"("interfaces":{"i":{"actions":[{"name":"a","code":"x"}]}}})");
}

TEST(RunOrganization, DecidedFromTheEntryAndTheStamp) {
  struct Case {
    const char* why;
    RunMode mode;
    std::string_view stamp;
    std::string requested;
    std::optional<std::string> text;  // none: refused
    // None can go together with a text: "local-team" is accepted outside the managed modes
    // although it is no UUID.
    std::optional<std::string_view> uuid;
    // Compared only when text is none; accepted cases leave it empty.
    std::string error;
  };
  const std::string upper_ours = "{5B2C6A70-3D1E-4F8A-9C0B-7E6D5F4A3B21}";
  const Case cases[] = {
      // A managed run acts for the stamp's organization, as canonical text, however it was named.
      {"stamp agrees", RunMode::ManagedServer, kOurs, upper_ours, std::string(kOurs), kOurs, ""},
      {"custom path", RunMode::ManagedContainer, kOurs, "orders/path", std::string(kOurs), kOurs,
       ""},
      {"no stamp", RunMode::LambdaManaged, "", upper_ours, std::string(kOurs), kOurs, ""},
      // A managed run naming another organization, or none, does not start.
      {"other organization", RunMode::ManagedServer, kOurs, std::string(kTheirs), std::nullopt,
       std::nullopt, "the run's organization does not own its configuration"},
      {"nothing named", RunMode::ManagedServer, "", "", std::nullopt, std::nullopt,
       "a managed run needs the UUID of its organization"},
      // Elsewhere the entry's text stays as it was named; the stamp decides nothing.
      {"self-hosted name", RunMode::Server, kTheirs, "local-team", "local-team", std::nullopt, ""},
      {"self-hosted UUID", RunMode::Cli, "", upper_ours, upper_ours, kOurs, ""},
      {"self-hosted none", RunMode::Cli, "", "", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto decided = decide_run_organization(c.mode, *stamped(c.stamp), c.requested);
    if (!c.text) {
      ASSERT_FALSE(decided.has_value());
      EXPECT_EQ(decided.error(), c.error);
      // A refused decision holds no value, so the checks below must not reach into it.
      continue;
    }
    ASSERT_TRUE(decided.has_value()) << decided.error();
    EXPECT_EQ(decided->text, *c.text);
    // The expected UUID is dereferenced without a check, so a case that gives one must give
    // parseable text. Comparing optionals also fails when just one side has a value.
    EXPECT_EQ(decided->uuid, c.uuid ? std::optional<Uuid>(*parse_uuid(*c.uuid)) : std::nullopt);
  }
}

// What the actions of one run saw of its organization.
struct Seen {
  std::mutex mutex;
  // Stays empty until an action runs, which is how the refused run below is recognised.
  std::optional<RunOrganization> organization;
  std::optional<std::string> owner;
};

// Goes through run_interface rather than calling the decision directly, so it shows what reaches
// an action. The stamp and the requested organization stay separate inputs, which lets a test make
// them disagree.
InterfaceResult run_recording(RunMode mode, std::string_view stamp, std::string requested,
                              const std::shared_ptr<Seen>& seen) {
  auto services = default_run_services(mode);
  // Replaces the executor for code actions, so the configured "x" is never executed. A coroutine
  // lambda's captures live in its closure, not in the coroutine frame; the local services pointer
  // keeps the stored closure alive until block_on returns.
  services->executor(ActionKind::Code) = [seen](Attempt& a) -> boost::asio::awaitable<void> {
    std::lock_guard lock(seen->mutex);
    seen->organization = a.run.organization;
    seen->owner = run_owner(a.run).key();
    co_return;
  };
  RunRequest request;
  request.organization_uuid = std::move(requested);
  request.interface_name = "i";
  request.config = stamped(stamp);
  return core::block_on(runtime(), run_interface(std::move(request), services));
}

TEST(RunOrganization, ActionsReadTheDecidedValue) {
  const Uuid ours = *parse_uuid(kOurs);
  {
    SCOPED_TRACE("a managed run named in another spelling");
    auto seen = std::make_shared<Seen>();
    auto result =
        run_recording(RunMode::ManagedServer, "", "{5B2C6A70-3D1E-4F8A-9C0B-7E6D5F4A3B21}", seen);
    // An unset code passes too, since an empty optional differs from 403; the recorded
    // organization is what shows that the action ran.
    EXPECT_NE(result.http_code, 403);
    ASSERT_TRUE(seen->organization.has_value());
    EXPECT_EQ(seen->organization->text, kOurs);
    EXPECT_EQ(seen->organization->uuid, ours);
    EXPECT_EQ(seen->owner, Owner::organization(ours).key());
  }
  {
    SCOPED_TRACE("a managed run of another organization's configuration");
    auto seen = std::make_shared<Seen>();
    auto result = run_recording(RunMode::ManagedServer, kTheirs, std::string(kOurs), seen);
    EXPECT_EQ(result.http_code, 403);
    EXPECT_FALSE(seen->organization.has_value()) << "no action of a refused run runs";
  }
  {
    SCOPED_TRACE("a self-hosted run keeps its name and counts as the node");
    auto seen = std::make_shared<Seen>();
    run_recording(RunMode::Cli, "", "local-team", seen);
    ASSERT_TRUE(seen->organization.has_value());
    EXPECT_EQ(seen->organization->text, "local-team");
    EXPECT_FALSE(seen->organization->uuid.has_value());
    // The name is kept as text but gives no UUID, and the owner is then the node's rather than one
    // derived from "local-team".
    EXPECT_EQ(seen->owner, Owner::node().key());
  }
}

}  // namespace
}  // namespace corvane::runners
