/*
 * Settles text and UUID together by one of two roads, chosen by the run mode; only the managed
 * road can fail.
 */
#include "runners/run_organization.hpp"

#include "config/types/run_tenancy.hpp"

namespace corvane::runners {

std::expected<RunOrganization, std::string> decide_run_organization(
    RunMode mode, const config::IntegrationConfig& config, std::string_view requested) {
  if (!is_managed_run_mode(mode)) {
    RunOrganization named{std::string(requested), std::nullopt};
    if (auto uuid = parse_uuid(requested)) named.uuid = *uuid;
    return named;
  }
  auto organization = config::managed_run_organization(config, requested);
  if (!organization) return std::unexpected(std::move(organization.error()));
  // The text is written from the UUID, so both name the same organization however the entry
  // spelled it.
  return RunOrganization{to_string(*organization), *organization};
}

}  // namespace corvane::runners
