#include "runners/stored_config.hpp"

#include <boost/json/value.hpp>

#include "config/types/config_tests.hpp"
#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"
#include "core/run_mode.hpp"
#include "plan/exec_plan.hpp"
#include "runners/process_services.hpp"
#include "template_sources/hosted_variables.hpp"

// GCC 12 pairs the coroutine frames' sized delete with Asio's recycling allocator and warns
// wrongly about a mismatch; the frames are allocated and freed by the same awaitable hooks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

boost::asio::awaitable<PreparedConfig> prepare_stored_config(
    std::shared_ptr<const config::IntegrationConfig> read, std::string environment) {
  using Step = StoredConfigError::Step;
  if (!read) co_return std::unexpected(StoredConfigError{Step::Read, "no configuration"});
  // Resolved values are text put into the configuration's text: what is read back is bound to
  // the row again, whatever the values wrote.
  const auto tenancy = config::tenancy_of(*read);
  if (!tenancy) {
    co_return std::unexpected(
        StoredConfigError{Step::Read, "the configuration names no organization"});
  }
  auto text = config::serialize_integration_config_to_yaml(*read);
  if (!text) co_return std::unexpected(StoredConfigError{Step::Serialise, std::move(text.error())});
  auto unread = std::make_shared<templates::UnreadSources>();
  auto expanding = expand_config_globals(RunMode::ManagedServer, std::move(*text), read,
                                         std::move(environment), unread);
  auto expanded = co_await std::move(expanding);
  if (!expanded) {
    co_return std::unexpected(StoredConfigError{Step::Interpolate, std::move(expanded.error())});
  }
  if (auto first = unread->first()) {
    auto failure = template_sources::store_failure_of(*first);
    std::string told = failure.public_text();
    co_return std::unexpected(
        StoredConfigError{Step::Interpolate, std::move(told), std::move(failure)});
  }
  auto reread = config::read_integration_config_yaml_with_path(expanded->text);
  if (!reread) {
    // Reader messages may quote the configuration's values, secrets among them.
    co_return std::unexpected(
        StoredConfigError{Step::Reread,
                          config::without_value(reread.error().message, reread.error().value)});
  }
  config::bind_tenancy(*reread, *tenancy);
  // Its tests' failure texts name the markers whose values the pass put into them.
  config::note_substituted_values(*reread, *read, expanded->substituted);
  plan::compile_exec_plan(reread->interfaces);
  co_return std::make_shared<const config::IntegrationConfig>(std::move(*reread));
}

boost::asio::awaitable<PreparedConfig> prepare_stored_config(const boost::json::value& config_json,
                                                             const config::RunTenancy& tenancy,
                                                             std::string environment) {
  using Step = StoredConfigError::Step;
  auto read = config::read_integration_config_from_value(config_json);
  if (!read) {
    co_return std::unexpected(
        StoredConfigError{Step::Read, config::without_value(read.error().message, read.error().value)});
  }
  config::bind_tenancy(*read, tenancy);
  auto stamped = std::make_shared<const config::IntegrationConfig>(std::move(*read));
  auto preparing = prepare_stored_config(std::move(stamped), std::move(environment));
  co_return co_await std::move(preparing);
}

}  // namespace corvane::runners
