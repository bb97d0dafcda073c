#include "mcp/servers.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"

namespace corvane::mcp {
namespace {
constexpr std::string_view target = "corvane_mcp::servers";
}  // namespace

McpServerRegistry build_mcp_servers(
    std::span<const std::shared_ptr<const config::IntegrationConfig>> configs) {
  std::vector<const config::IntegrationConfig*> declaring;
  for (const auto& config : configs) {
    if (config && config->mcp_servers) declaring.push_back(config.get());
  }
  std::stable_sort(declaring.begin(), declaring.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });

  McpServerRegistry registry;
  for (const auto* config : declaring) {
    std::vector<const std::pair<const std::string, config::McpServer>*> ids;
    ids.reserve(config->mcp_servers->size());
    for (const auto& entry : *config->mcp_servers) ids.push_back(&entry);
    std::sort(ids.begin(), ids.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* declared : ids) {
      const auto& [id, server] = *declared;
      auto [slot, added] = registry.servers.try_emplace(id);
      if (!added) {
        CORVANE_WARN(target, fmt::format("mcp: server id '{}' declared by more than one config; "
                                         "keeping the declaration from '{}' and ignoring the one "
                                         "from '{}'",
                                         id, slot->second.config, config->name));
        continue;
      }
      slot->second = {config->name, server.title, server.instructions, server.default_};
      if (!server.default_) continue;
      if (!registry.default_id) {
        registry.default_id = id;
      } else {
        CORVANE_WARN(target, fmt::format("mcp: more than one server marked default; keeping '{}' "
                                         "and ignoring '{}' declared by config '{}'",
                                         *registry.default_id, id, config->name));
      }
    }
  }
  return registry;
}

std::expected<McpServerSelection, UnknownMcpServer> resolve_mcp_server(
    const McpServerRegistry& registry, const std::optional<std::string>& requested) {
  if (requested) {
    auto found = registry.servers.find(*requested);
    if (found == registry.servers.end()) return std::unexpected(UnknownMcpServer{});
    return McpServerSelection{found->first, &found->second};
  }
  if (!registry.default_id) return McpServerSelection{};
  return McpServerSelection{registry.default_id, &registry.servers.at(*registry.default_id)};
}

}  // namespace corvane::mcp
