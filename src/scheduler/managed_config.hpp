#pragma once
// A configuration of the control plane made ready for a managed job run or a resumed run: the
// stored document prepared as every managed road prepares it (`runners::prepare_stored_config`),
// bound to the row's organization and configuration. Nothing is cached: it is rebuilt for every
// run.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "runners/stored_config.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::scheduler {

using ManagedConfigError = runners::StoredConfigError;

// `cx_org_uuid` must be a UUID (else the Read step fails); a `cx_uuid` that is none is left out.
boost::asio::awaitable<std::expected<std::shared_ptr<const config::IntegrationConfig>, ManagedConfigError>>
prepare_managed_config(const boost::json::value& config_json, std::string cx_uuid,
                       std::string cx_org_uuid, std::string environment);

}  // namespace corvane::scheduler
