#pragma once
// The invalidation pollers of managed mode: they watch the control plane's configurations and
// modules (a cheap watermark probe, then a full query only when it moved) and remove exactly the
// `ManagedConfigCache` entries whose deployments changed. The configuration poller also refreshes
// the MCP server identities of every organization (`prewarm_mcp_identities`).

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::managed_api {

struct ConfigDeployment {
  std::string organization_uuid;
  std::optional<std::string> staging;
  std::optional<std::string> production;
  bool operator==(const ConfigDeployment&) const = default;
};

struct ConfigPollerState {
  std::optional<std::string> last_watermark;
  bool snapshot_taken = false;
  std::map<std::string, ConfigDeployment> snapshot;  // by configuration UUID
  std::set<std::string> registry_keys;               // written by the last prewarm
};

struct ModulePollerState {
  std::optional<std::string> last_watermark;
  bool snapshot_taken = false;
  std::map<std::string, std::string> snapshot;  // organization UUID to its modules' watermark
};

// The interval setting's reading: an optional "+" and decimal digits, not zero, else 2 seconds.
std::chrono::seconds poll_interval(const char* value);

// One cycle of each poller (nothing without the control-plane pool).
boost::asio::awaitable<void> config_poll_cycle(ConfigPollerState& state);
boost::asio::awaitable<void> module_poll_cycle(ModulePollerState& state);

// The never-ending pollers, ticking every CORVANE__MANAGED_CONFIG_POLL_SECS and
// CORVANE__MANAGED_MODULE_POLL_SECS seconds (default 2), the first tick at once.
boost::asio::awaitable<void> poll_config_invalidations();
boost::asio::awaitable<void> poll_module_invalidations();

// Stores the MCP server registry of every organization and environment that deploys an
// `mcp_servers` block under "{organization UUID}:{environment}", empties the keys of the last
// call that were not written again, and replaces `registry_keys` with the keys written.
boost::asio::awaitable<void> prewarm_mcp_identities(std::set<std::string>& registry_keys);

}  // namespace corvane::managed_api
