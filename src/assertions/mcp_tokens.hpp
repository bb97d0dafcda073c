#pragma once
// The MCP token lookup against the control-plane table `cx_mcp_tokens`, with each answer kept for
// 30 seconds so a busy token reaches the database at most twice a minute.

#include <memory>

#include "assertions/services.hpp"

namespace corvane::postgres {
class PgPool;
}

namespace corvane::assertions {

std::shared_ptr<McpTokenStore> make_pg_mcp_token_store(
    const postgres::PgPool& pool, std::function<std::chrono::steady_clock::time_point()> clock =
                                      [] { return std::chrono::steady_clock::now(); });

}  // namespace corvane::assertions
