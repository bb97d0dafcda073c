#pragma once
// The configuration that serves a WebSocket route: on a managed node the organization's
// configuration deployed to the route's environment (of several with the interface, the first by
// name), read from the control plane through the message cache (5 seconds per route); on a
// self-hosted node the first loaded configuration by name with a WebSocket interface of the
// route's name.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "core/uuid.hpp"
#include "postgres/store_failure.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::websocket {

struct WsRoute {
  std::string interface_name;
  std::shared_ptr<const config::IntegrationConfig> config;
};

using postgres::kDbPoolUnavailable;
using postgres::LookupFailure;

// Managed: not served "unsupported environment: {environment}", the UUID parser's message,
// "no WS interface '{interface}' found for org", the interpolation's message, or the cache's
// "Global cache not initialized ..."; else the control plane's failure (no pool, a failed
// query, a hosted variable of the configuration it could not give), whose text is the log's and
// whose `public_text` is what a connection is told.
boost::asio::awaitable<std::expected<WsRoute, LookupFailure>> load_ws_org_config(
    std::string organization, std::string environment, std::string interface_name);

// The fetch behind the cache: the configuration resolved and its plans compiled.
boost::asio::awaitable<std::expected<config::IntegrationConfig, LookupFailure>> fetch_ws_org_config(
    Uuid organization, std::string environment, std::string interface_name);

// One control-plane row ({"organization_uuid", "config_uuid", "config_json"}) as a
// configuration carrying the row's identifiers; nothing when the row does not qualify.
std::optional<config::IntegrationConfig> config_from_row(const boost::json::value& row);

// Self-hosted: the WebSocket interface of that name in the registry's lookup, of the first
// configuration by name that has one.
std::optional<WsRoute> find_local_ws_config(std::string_view interface_name);

// The one the node's mode asks for. Self-hosted, nothing found is not served with
// "no WS interface '{interface}' found".
boost::asio::awaitable<std::expected<WsRoute, LookupFailure>> resolve_ws_route(
    std::string organization, std::string environment, std::string interface_name, bool managed);

}  // namespace corvane::websocket
