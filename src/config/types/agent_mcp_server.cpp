#include "config/types/agent_mcp_server.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(AgentMcpServer, AGENT_MCP_SERVER_FIELDS)

}  // namespace corvane::config
