#pragma once
// The MCP token lookup against the control-plane table `cx_mcp_tokens`, with each answer kept for
// 30 seconds in the message cache ("mcp_jti_active:{jti}", the `jti` in its canonical form, in the
// share of the organization whose tool asked), so a busy token reaches the database at most twice
// a minute per organization. A token never files anything under an organization it names: its
// claims are the caller's to choose.

#include <memory>

#include "assertions/services.hpp"

namespace corvane::postgres {
class PgPool;
}
namespace corvane::cache {
class GlobalCache;
}

namespace corvane::assertions {

// Without a cache the process's is used once initialised; without either every check asks the
// database.
std::shared_ptr<McpTokenStore> make_pg_mcp_token_store(const postgres::PgPool& pool,
                                                       cache::GlobalCache* cache = nullptr);

// The lookup of the process: on the control-plane pool once its slot is filled (the managed
// server mode), through the process cache; before that, and in modes without a control plane,
// every check fails with "db pool unavailable" and tokens are judged by signature and claims.
std::shared_ptr<McpTokenStore> make_control_plane_mcp_token_store();

}  // namespace corvane::assertions
