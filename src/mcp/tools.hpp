#pragma once
// Tools: the interfaces whose `mcp` block is enabled, the server each one joins, and the
// descriptors a listing shows. Configurations are walked in the order given (callers sort them by
// name) and the interfaces of one configuration in name order, so listings and searches are
// stable.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "mcp/servers.hpp"

namespace corvane::config {
struct Interface;
struct McpTool;
}  // namespace corvane::config

namespace corvane::mcp {

struct ToolDescriptor {
  std::string name;
  std::string description;  // never absent; may be empty
  std::string interface;    // the interface behind the tool: filtering only, never sent
  boost::json::value input_schema;
  std::optional<boost::json::value> output_schema;
};

// One enabled tool met by a walk; it points into the configuration list walked.
struct ToolRef {
  const std::shared_ptr<const config::IntegrationConfig>* config = nullptr;
  const std::string* interface_name = nullptr;
  const config::Interface* interface = nullptr;
  const config::McpTool* tool = nullptr;

  // `tool_name`, else the interface's name.
  const std::string& name() const;
};

// Calls `visit` for every enabled tool: configurations in the order given, the interfaces of each
// in name order.
void for_each_tool(const ConfigList& configs, const std::function<void(const ToolRef&)>& visit);

// The first enabled tool of that walk whose name is `name` (byte for byte) and that `accept`
// takes (every tool when `accept` is empty).
std::optional<ToolRef> find_tool(const ConfigList& configs, std::string_view name,
                                 const std::function<bool(const ToolRef&)>& accept = {});

// Where a tool is listed: `server` when the registry declares it, the registry's default (or no
// server) when it names none; `listed` false when it names an undeclared server.
struct ToolHome {
  bool listed = true;
  std::optional<std::string_view> server;
};
ToolHome tool_home(const config::McpTool& tool, const McpServerRegistry& registry);

// Whether a tool belongs to the selected server (none: the route addresses no server).
bool joins_selected(const ToolHome& home, const std::optional<std::string>& selected);

// The output schema a listing shows: the interface's, when it is an object schema ("type"
// "object"); clients refuse a listing holding any other kind.
std::optional<boost::json::value> listed_output_schema(const config::Interface& interface);

// The descriptors of the tools that belong to the selected server. A tool naming an undeclared
// server is left out with a warning, at every build.
std::vector<ToolDescriptor> build_tool_descriptors(const ConfigList& configs,
                                                   const McpServerRegistry& registry,
                                                   const std::optional<std::string>& selected);

// Interface name to the `list_authorizer` of its tool, over every enabled tool of the walk; a later
// tool with the same interface name replaces the entry.
using AuthorizerTable = std::map<std::string, std::optional<std::string>, std::less<>>;
AuthorizerTable authorizer_table(const ConfigList& configs);

// Leaves out the tools whose interface has an authorizer that is not among `allowed`, keeping the
// order of the rest.
void keep_authorized(std::vector<ToolDescriptor>& tools, const AuthorizerTable& authorizers,
                     const std::set<std::string, std::less<>>& allowed);

}  // namespace corvane::mcp
