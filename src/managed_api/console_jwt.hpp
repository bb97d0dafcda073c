#pragma once
// The guards of the web console's endpoints: the console JWT in "corvane-jwt" (HS256 under the
// sealed bundle's "jwt_secret", checked afresh on every request) and the role scopes of
// `cx_roles`. Both fail closed: any doubt refuses.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/sealed_config.hpp"
#include "core/uuid.hpp"
#include "http_server/http_types.hpp"
#include "postgres/store_failure.hpp"

namespace corvane::managed_api {

struct ConsoleOrganization {
  std::vector<std::string> roles;  // role UUIDs of cx_roles, or "owner"
};

// The console JWT's payload. The organizations of `orgs` are keyed by UUID: a member whose name
// is no UUID grants nothing, and two names of one UUID grant the roles of both.
struct Claims {
  std::uint64_t exp = 0;
  std::string email;
  std::string uuid;
  std::map<Uuid, ConsoleOrganization> orgs;
};

// The organization a console request acts for: `named` (a UUID in any text form, as a request
// carries it) when the token grants it, with the roles granted there; else nothing. Every console
// endpoint takes its organization from here and from nowhere else.
struct GrantedOrganization {
  Uuid uuid;
  std::string text;  // canonical lower-case text, for statements and keys
  const ConsoleOrganization* grant = nullptr;
};
std::optional<GrantedOrganization> granted_organization(const Claims& claims,
                                                        std::string_view named);

// The claims of a token under `bundle`'s "jwt_secret" at `now_seconds`, or "Invalid token" (fewer
// than two dots) or "Unknown error" (everything else, a missing secret included).
std::expected<Claims, std::string> decode_console_jwt(std::string_view token,
                                                      const core::DecryptedConfig* bundle,
                                                      std::int64_t now_seconds);

// The claims of the request's "corvane-jwt" header: "token missing", "failed to convert header to
// a str", or decode_console_jwt's failures. `bundle` defaults to the process's sealed bundle.
boost::asio::awaitable<std::expected<Claims, std::string>> verify_jwt_header(
    http_server::HeaderList headers, const core::DecryptedConfig* bundle = core::decrypted_config());

// Granted, refused, or the failure with its text: "user has no permission to assign this role",
// "db pool unavailable", "Failed to validate roles: ..."; Unavailable when the control plane could
// not be asked (no pool, a role's query met an outage), Failed when a role's query failed.
using ScopeDecision = std::expected<bool, postgres::LookupFailure>;

// Whether the user may perform `scope` in `org_uuid` (and hand out `role_to_assign`), from the
// user's roles in the claims and their scopes in `cx_roles` (roles of that organization only):
// true granted, false refused. `org_uuid` is compared as a UUID.
boost::asio::awaitable<ScopeDecision> require_role_scope(Claims claims, std::string org_uuid,
                                                         std::string scope,
                                                         std::optional<std::string> role_to_assign);

}  // namespace corvane::managed_api
