/*
 * Describes the McpTool record, the settings that expose an interface as an MCP tool. The
 * constants below are text alone; CORVANE_RECORD_INFO receives them with the header's field list.
 * Listing tools, running an authorizer and looking up a server are described here but done
 * elsewhere.
 */
#include "config/types/mcp_tool.hpp"

namespace corvane::config {

namespace {

// Bracketed names such as [`Interface::mcp`] are plain text to the compiler, so renaming what they
// refer to means changing them here by hand.
constexpr std::string_view kMcpToolDoc = R"md(Opt-in MCP tool exposure for an interface. See [`Interface::mcp`].

The MCP server auto-generates the tool's `inputSchema` from the interface's
`assert` tests (the same schema that powers the OpenAPI docs), so no separate
schema needs to be authored here.)md";

// `list_authorizer` and `server` refer to other declarations by name. The record stores both as
// optional strings, so it can hold a name that matches nothing; the `server` text therefore tells
// two cases apart, an omitted id (the default server) and an id without a declaration (a config
// error).
constexpr std::pair<std::string_view, std::string_view> kMcpToolFieldDocs[] = {
    {"enabled", "Expose this interface as an MCP tool. Default `false`."},
    {"tool_name", R"md(Override the tool name shown to MCP clients. Defaults to the interface name.)md"},
    {"description", R"md(Override the tool description. Defaults to the interface `summary`/`description`.)md"},
    {"list_authorizer", R"md(Optional per-tool `tools/list` authorizer: the name of an interface in this config that is
RUN (with the forwarded request headers) when a client lists tools.

The tool is listed only if that interface returns success (2xx); absent, the tool is
public discovery. This is how a customer gates discovery with their own
authentication: `tools/list` executes no actions, so the interface-level
authentication that protects `tools/call` never runs for it. The authorizer is a
normal interface (for example a `ValidateJwt` action asserting `is_valid_jwt` against
the customer's secret, plus any organisation or role checks); the managed MCP handler
runs it and hides the tool on failure.)md"},
    {"server", R"md(Which declared MCP server this tool belongs to (see [`IntegrationConfig::mcp_servers`]).

Omitted means the default server, which is what every pre-existing config gets. The
id may be declared in a different config of the same organisation and environment: an
MCP server is a named group of tools, not a property of one config, so many configs
can contribute tools to one server. An id that resolves to no declaration is a config
error, and the tool is then left out of every server rather than published onto the
wrong one.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(McpTool, MCP_TOOL_FIELDS, .doc(kMcpToolDoc).docs(kMcpToolFieldDocs))

}  // namespace corvane::config
