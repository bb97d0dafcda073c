#pragma once
// Who a managed run acts for. Every managed entry decides it once, where it sets the run up, from
// what authenticated its caller: the organization of a console token, or the organization the
// node resolved from the route (the owner of the configuration row it serves). A configuration's
// own text never decides it: its hidden members `cx_org_uuid` and `cx_uuid` are the node's to set.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace corvane::config {

struct IntegrationConfig;

struct RunTenancy {
  Uuid organization;
  // The stored configuration the run is, once checked to belong to `organization`.
  std::optional<Uuid> configuration;
};

// The tenancy the node stamped on a configuration (one read from the control plane, or one bound
// with bind_tenancy): nothing when `cx_org_uuid` is absent or no UUID. A `cx_uuid` that is no
// UUID counts as absent.
std::optional<RunTenancy> tenancy_of(const IntegrationConfig& config);

// Replaces the configuration's hidden identity members by the tenancy's, as canonical text:
// `cx_org_uuid` is the organization, `cx_uuid` the checked configuration or absent. Whatever the
// configuration said before is gone.
void bind_tenancy(IntegrationConfig& config, const RunTenancy& tenancy);

// The organization a managed run acts for. `requested` is what the entry named (a UUID in any
// form, a custom path, or empty); the configuration's stamped `cx_org_uuid` is the organization
// the node bound it to. The stamp decides; `requested` must agree with it when it is a UUID, and
// without a stamp only a UUID names an organization. Failures (the run does not start):
// "the run's organization does not own its configuration", "a managed run needs the UUID of its
// organization".
std::expected<Uuid, std::string> managed_run_organization(const IntegrationConfig& config,
                                                          std::string_view requested);

}  // namespace corvane::config
