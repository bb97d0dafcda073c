#include "scheduler/managed_config.hpp"

#include <boost/json/value.hpp>

#include "config/types/integration_config.hpp"
#include "loading/load_config.hpp"
#include "plan/exec_plan.hpp"
#include "runners/process_services.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::scheduler {

boost::asio::awaitable<std::expected<std::shared_ptr<const config::IntegrationConfig>, ManagedConfigError>>
prepare_managed_config(const boost::json::value& config_json, std::string cx_uuid,
                       std::string cx_org_uuid, std::string environment) {
  using Step = ManagedConfigError::Step;
  auto read = config::deserialize_integration_config_from_value(config_json);
  if (!read) {
    co_return std::unexpected(ManagedConfigError{Step::Read, loading::redact_values(read.error())});
  }
  auto stamped = std::make_shared<config::IntegrationConfig>(std::move(*read));
  stamped->cx_uuid = std::move(cx_uuid);
  stamped->cx_org_uuid = std::move(cx_org_uuid);
  auto text = config::serialize_integration_config_to_yaml(*stamped);
  if (!text) co_return std::unexpected(ManagedConfigError{Step::Serialise, std::move(text.error())});
  auto op = runners::expand_config_globals(RunMode::ManagedServer, std::move(*text), stamped,
                                           std::move(environment));
  auto expanded = co_await std::move(op);
  if (!expanded) {
    co_return std::unexpected(ManagedConfigError{Step::Interpolate, std::move(expanded.error())});
  }
  stamped.reset();
  auto reread = config::read_integration_config_yaml_with_path(*expanded);
  if (!reread) {
    // Reader messages may quote the configuration's values, secrets among them.
    co_return std::unexpected(
        ManagedConfigError{Step::Reread, loading::redact_values(reread.error().message)});
  }
  plan::compile_exec_plan(reread->interfaces);
  co_return std::make_shared<const config::IntegrationConfig>(std::move(*reread));
}

}  // namespace corvane::scheduler
