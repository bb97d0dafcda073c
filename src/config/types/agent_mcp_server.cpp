/*
 * Registers AgentMcpServer's field list together with one help text per field.
 */
#include "config/types/agent_mcp_server.hpp"

namespace corvane::config {

namespace {

// Each pair is a field name and its text. The names repeat those in AGENT_MCP_SERVER_FIELDS, so
// rename both together.
constexpr std::pair<std::string_view, std::string_view> kAgentMcpServerFieldDocs[] = {
    {"url", "The server's JSON-RPC endpoint."},
    {"headers", R"md(Headers sent with every call to the server; this is where its credential goes.)md"},
    {"only", R"md(Offer only these of the server's tools; absent means all of them. Set it: a remote
server decides what it publishes, so without a list the model's abilities change
whenever the server's owner edits their configuration.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(AgentMcpServer, AGENT_MCP_SERVER_FIELDS, .docs(kAgentMcpServerFieldDocs))

}  // namespace corvane::config
