#pragma once
// The MCP server registry: the one merged view of the `mcp_servers` blocks of a set of
// configurations (which server ids exist, which configuration's declaration was kept, their title
// and instructions, and the default). It is rebuilt from whatever configurations a caller works
// with; the same set gives the same registry, warnings included, in any arrival order (equal
// configuration names keep their arrival order).

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::mcp {

using ConfigList = std::vector<std::shared_ptr<const config::IntegrationConfig>>;

struct McpServerEntry {
  std::string config;  // name of the configuration whose declaration was kept
  std::optional<std::string> title;
  std::optional<std::string> instructions;
  bool default_ = false;  // the declaration's flag as written
};

struct McpServerRegistry {
  std::map<std::string, McpServerEntry> servers;  // ascending by id, byte-wise
  std::optional<std::string> default_id;
};

// Declarations are taken in (configuration name, server id) order: the first declaration of an id
// wins, and the default is the first default-marked server kept. A repeated id and a second
// default are logged as warnings and otherwise ignored.
McpServerRegistry build_mcp_servers(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configs);

// What a request addresses: a named server, the default one, or none at all.
struct McpServerSelection {
  std::optional<std::string> id;
  const McpServerEntry* entry = nullptr;  // points into the registry it was resolved against
};
struct UnknownMcpServer {};

// A requested id must be in the registry; without one the default is selected (nothing when the
// registry has no default, which is not an error).
std::expected<McpServerSelection, UnknownMcpServer> resolve_mcp_server(
    const McpServerRegistry& registry, const std::optional<std::string>& requested);

}  // namespace corvane::mcp
