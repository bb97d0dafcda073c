#include "mcp/tools.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "plan/interface_schema.hpp"

namespace corvane::mcp {
namespace {

constexpr std::string_view target = "corvane_mcp::tools";

bool is_enabled_tool(const std::shared_ptr<const config::Interface>& interface) {
  return interface && interface->mcp && interface->mcp->enabled;
}

ToolRef make_ref(
    const std::shared_ptr<const config::IntegrationConfig>& config,
    const std::pair<const std::string, std::shared_ptr<const config::Interface>>& entry) {
  return {&config, &entry.first, entry.second.get(), &*entry.second->mcp};
}

}  // namespace

const std::string& ToolRef::name() const {
  return tool->tool_name ? *tool->tool_name : *interface_name;
}

void for_each_tool(const ConfigList& configs, const std::function<void(const ToolRef&)>& visit) {
  using Entry = std::pair<const std::string, std::shared_ptr<const config::Interface>>;
  std::vector<const Entry*> tools;
  for (const auto& config : configs) {
    if (!config) continue;
    tools.clear();
    for (const auto& entry : config->interfaces) {
      if (is_enabled_tool(entry.second)) tools.push_back(&entry);
    }
    std::sort(tools.begin(), tools.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* entry : tools) visit(make_ref(config, *entry));
  }
}

std::optional<ToolRef> find_tool(const ConfigList& configs, std::string_view name,
                                 const std::function<bool(const ToolRef&)>& accept) {
  // The first configuration with a match decides; within it the smallest interface name, which is
  // what the ordered walk meets first, without sorting every configuration.
  for (const auto& config : configs) {
    if (!config) continue;
    std::optional<ToolRef> best;
    for (const auto& entry : config->interfaces) {
      if (!is_enabled_tool(entry.second)) continue;
      ToolRef ref = make_ref(config, entry);
      if (ref.name() != name) continue;
      if (best && *best->interface_name < entry.first) continue;
      if (accept && !accept(ref)) continue;
      best = ref;
    }
    if (best) return best;
  }
  return std::nullopt;
}

ToolHome tool_home(const config::McpTool& tool, const McpServerRegistry& registry) {
  if (!tool.server) {
    if (!registry.default_id) return {};
    return {true, std::string_view(*registry.default_id)};
  }
  if (!registry.servers.contains(*tool.server)) return {false, std::nullopt};
  return {true, std::string_view(*tool.server)};
}

bool joins_selected(const ToolHome& home, const std::optional<std::string>& selected) {
  if (!home.listed) return false;
  if (!home.server || !selected) return !home.server && !selected;
  return *home.server == *selected;
}

std::optional<boost::json::value> listed_output_schema(const config::Interface& interface) {
  auto schema = plan::interface_output_schema(interface);
  if (!schema || !schema->is_object()) return std::nullopt;
  const auto* type = schema->get_object().if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "object") return std::nullopt;
  return schema;
}

std::vector<ToolDescriptor> build_tool_descriptors(const ConfigList& configs,
                                                   const McpServerRegistry& registry,
                                                   const std::optional<std::string>& selected) {
  std::vector<ToolDescriptor> out;
  for_each_tool(configs, [&](const ToolRef& ref) {
    ToolHome home = tool_home(*ref.tool, registry);
    if (!home.listed) {
      CORVANE_WARN(target,
                   fmt::format("mcp: interface '{}' in config '{}' names undeclared server "
                               "'{}'; omitting the tool from every server",
                               *ref.interface_name, (*ref.config)->name, *ref.tool->server));
      return;
    }
    if (!joins_selected(home, selected)) return;
    const config::Interface& interface = *ref.interface;
    ToolDescriptor descriptor;
    descriptor.name = ref.name();
    if (ref.tool->description) {
      descriptor.description = *ref.tool->description;
    } else if (interface.summary) {
      descriptor.description = *interface.summary;
    } else if (interface.description) {
      descriptor.description = *interface.description;
    }
    descriptor.interface = *ref.interface_name;
    descriptor.input_schema = plan::accepted_schema(interface);
    descriptor.output_schema = listed_output_schema(interface);
    out.push_back(std::move(descriptor));
  });
  return out;
}

AuthorizerTable authorizer_table(const ConfigList& configs) {
  AuthorizerTable table;
  for_each_tool(
      configs, [&](const ToolRef& ref) { table[*ref.interface_name] = ref.tool->list_authorizer; });
  return table;
}

void keep_authorized(std::vector<ToolDescriptor>& tools, const AuthorizerTable& authorizers,
                     const std::set<std::string, std::less<>>& allowed) {
  if (authorizers.empty()) return;
  std::erase_if(tools, [&](const ToolDescriptor& tool) {
    auto entry = authorizers.find(tool.interface);
    if (entry == authorizers.end() || !entry->second) return false;
    return !allowed.contains(*entry->second);
  });
}

}  // namespace corvane::mcp
