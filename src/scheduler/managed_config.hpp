#pragma once
// A configuration of the control plane made ready to run: the stored document read, its
// identifiers set, its configuration-wide markers resolved for the environment it runs in, read
// again and its execution plans compiled. Managed job runs and the managed resumer rebuild the
// configuration this way for every run; nothing is cached.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::scheduler {

struct ManagedConfigError {
  // Which step failed: reading the document, writing it as YAML, resolving its markers, reading
  // the resolved text.
  enum class Step { Read, Serialise, Interpolate, Reread };
  Step step;
  std::string message;
};

boost::asio::awaitable<std::expected<std::shared_ptr<const config::IntegrationConfig>, ManagedConfigError>>
prepare_managed_config(const boost::json::value& config_json, std::string cx_uuid,
                       std::string cx_org_uuid, std::string environment);

}  // namespace corvane::scheduler
