#include "scheduler/managed_config.hpp"

#include <boost/json/value.hpp>

#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"
#include "core/uuid.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {

boost::asio::awaitable<std::expected<std::shared_ptr<const config::IntegrationConfig>, ManagedConfigError>>
prepare_managed_config(const boost::json::value& config_json, std::string cx_uuid,
                       std::string cx_org_uuid, std::string environment) {
  auto organization = parse_uuid(cx_org_uuid);
  if (!organization) {
    co_return std::unexpected(ManagedConfigError{ManagedConfigError::Step::Read,
                                                 "the run's organization is no UUID"});
  }
  config::RunTenancy tenancy{*organization, std::nullopt};
  if (auto configuration = parse_uuid(cx_uuid)) tenancy.configuration = *configuration;
  auto preparing = runners::prepare_stored_config(config_json, tenancy, std::move(environment));
  co_return co_await std::move(preparing);
}

}  // namespace corvane::scheduler
