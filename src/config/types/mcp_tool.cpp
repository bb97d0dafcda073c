#include "config/types/mcp_tool.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(McpTool, MCP_TOOL_FIELDS)

}  // namespace corvane::config
