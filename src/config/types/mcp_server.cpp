#include "config/types/mcp_server.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(McpServer, MCP_SERVER_FIELDS)

}  // namespace corvane::config
