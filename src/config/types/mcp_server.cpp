/*
 * Describes the McpServer record: a summary and a table of field texts are built as compile-time
 * constants and handed to CORVANE_RECORD_INFO next to the header's field list.
 */
#include "config/types/mcp_server.hpp"

namespace corvane::config {

namespace {

// The raw literal keeps its line breaks as part of the text, and it opens right after the
// parenthesis so that the text does not start with an empty line.
constexpr std::string_view kMcpServerDoc = R"md(A named MCP server: an identity plus the tools that join it by id.

Declared under the root's `mcp_servers` and joined by the `server` setting of an
interface's MCP tool entry ([`McpTool`]). Declaring and contributing are separate: the
engine's own management MCP server is assembled from many configs but is one server
with one identity, so repeating the identity in every contributing config would leave
no single source of truth; conversely one organisation may publish several distinct
MCP offerings from different subsets of its configs.

`title` and `instructions` exist because MCP registries read a remote server's listing
metadata straight off the `initialize` response, and there is no other place to write a
description: without them a listing shows a bare name and a wall of tool descriptions.)md";

// Rows go by the configuration key, not the C++ member: the last one says `default`, while the
// member is `default_`.
constexpr std::pair<std::string_view, std::string_view> kMcpServerFieldDocs[] = {
    {"title", R"md(Display name shown to MCP clients and registries (`serverInfo.title`). When absent,
clients fall back to the protocol-level server name.)md"},
    {"instructions", R"md(Server-level description, sent as the `instructions` of the `initialize` result;
MCP registries show it as the listing description.)md"},
    {"default", R"md(Serve this identity on the bare `/<org>/<env>/mcp` route, adopting the tools that name
no server. At most one per organisation and environment; ties are resolved
deterministically by config name.)md"},
};

}  // namespace

// The field list is the same macro that fills the struct, so a field added there reaches this call
// by itself; its row in the table above has to be written by hand.
CORVANE_RECORD_INFO(McpServer, MCP_SERVER_FIELDS, .doc(kMcpServerDoc).docs(kMcpServerFieldDocs))

}  // namespace corvane::config
