/*
 * Converts between the hidden identity members of a configuration, which are text, and the typed
 * RunTenancy, and picks the organization a managed run acts for. Reading goes through uuid_of, so
 * absent and unparsable text look the same to the callers.
 */
#include "config/types/run_tenancy.hpp"

#include "config/types/integration_config.hpp"

namespace corvane::config {

namespace {

std::optional<Uuid> uuid_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_uuid(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

std::optional<RunTenancy> tenancy_of(const IntegrationConfig& config) {
  auto organization = uuid_of(config.cx_org_uuid);
  // A `cx_uuid` alone gives no tenancy, since a configuration is meaningful only within its
  // organization.
  if (!organization) return std::nullopt;
  return RunTenancy{*organization, uuid_of(config.cx_uuid)};
}

void bind_tenancy(IntegrationConfig& config, const RunTenancy& tenancy) {
  config.cx_org_uuid = to_string(tenancy.organization);
  if (tenancy.configuration) {
    config.cx_uuid = to_string(*tenancy.configuration);
  } else {
    config.cx_uuid.reset();
  }
}

std::expected<Uuid, std::string> managed_run_organization(const IntegrationConfig& config,
                                                          std::string_view requested) {
  auto named = parse_uuid(requested);
  if (auto stamped = uuid_of(config.cx_org_uuid)) {
    // Parsed values are compared, not texts, so two spellings of one UUID agree. A custom path
    // leaves `named` empty and the stamp is returned.
    if (named && *named != *stamped) {
      return std::unexpected(std::string("the run's organization does not own its configuration"));
    }
    return *stamped;
  }
  if (named) return *named;
  return std::unexpected(std::string("a managed run needs the UUID of its organization"));
}

}  // namespace corvane::config
