#pragma once
// The MCP endpoint of one organization's environment in managed mode: the same methods and replies
// as the self-hosted dispatcher, answered from the environment's deployed configurations. It is
// written against `ManagedMcpSource` (the environment load, the lookup by route and method and the
// registry cache), which the managed API provides.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "telemetry/api_counter.hpp"
#include "http_server/http_types.hpp"
#include "http_server/run_input.hpp"
#include "mcp/servers.hpp"

namespace corvane::mcp {

// The configuration and interface that serve a route and method.
struct ManagedConfigMatch {
  std::shared_ptr<const config::IntegrationConfig> config;
  std::string interface_name;
};

class ManagedMcpSource {
 public:
  virtual ~ManagedMcpSource() = default;
  // Every deployed configuration of the environment, in the order its lookup by route and method
  // takes them (by name, then by configuration id), so that a listed tool is the one a call runs
  // (the load also refreshes the registry cache), or the error text.
  virtual boost::asio::awaitable<std::expected<ConfigList, std::string>> load_environment_configs(
      std::string organization, std::string environment) = 0;
  // The configuration and interface answering the route and method, or the lookup's error text.
  virtual boost::asio::awaitable<std::expected<ManagedConfigMatch, std::string>>
  find_managed_config(std::string organization, std::string environment, std::string route,
                      std::string method) = 0;
  // The registry cached under "{organization}:{environment}", if any; nothing is loaded.
  virtual std::shared_ptr<const McpServerRegistry> cached_registry(std::string_view key) const = 0;
};

struct ManagedMcpContext {
  std::shared_ptr<ManagedMcpSource> source;
  http_server::InterfaceRunner runner;
  std::string region = "unknown";
};

// Where a tool's interface is looked up: its route (else its name) and its method in upper case
// (else "GET").
struct ToolTarget {
  std::string route;
  std::string method;
};

// The tool named `name` among the tools of the selected server (`server`: the path's server, the
// default when the path names none, or none), in list order.
std::optional<ToolTarget> find_mcp_tool(const ConfigList& configs,
                                        const McpServerRegistry& registry,
                                        const std::optional<std::string>& server,
                                        std::string_view name);

// One request on an organization's MCP path, for every method but GET (PUT and DELETE are
// handled like POST). `body` is the request body as JSON; absent reads as null. `client` is the
// caller's address, handed to the runs like the credential.
boost::asio::awaitable<http_server::HttpResponse> handle_managed_mcp(
    const ManagedMcpContext& context, std::optional<boost::json::value> body,
    std::string organization, std::string environment, const http_server::HeaderList& headers,
    std::shared_ptr<telemetry::ApiCounter> counter, std::optional<std::string> server,
    std::optional<http_server::IpInfo> client = std::nullopt);

}  // namespace corvane::mcp
