/*
 * Turns a console token into claims, then decides from those claims whether a scope is granted.
 * verify_jwt_header takes the token from the headers and hands it with the current time to
 * decode_console_jwt, which verifies it before reading any member. require_role_scope takes the
 * resulting claims, finds the organization through granted_organization and queries cx_roles role
 * by role until one grants the scope. Token failures are plain texts, while role failures carry a
 * kind beside their text.
 */
#include "managed_api/console_jwt.hpp"

#include <chrono>

#include "assertions/jwt_verify.hpp"
#include "config/types/jwt_config.hpp"
#include "core/json_read.hpp"
#include "managed_api/control_plane.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::managed_api {
namespace {

constexpr std::string_view kUnknownError = "Unknown error";

// Boost.JSON parses an integer that fits int64 as int64 and uses uint64 only above that range, so
// both are read. A negative number or a double such as 1.5 gives nothing.
std::optional<std::uint64_t> unsigned_of(const boost::json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// The four members the console relies on, each required and of its type.
std::optional<Claims> read_claims(const boost::json::value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto& object = payload.get_object();
  Claims claims;
  const auto* exp = object.if_contains("exp");
  const auto* email = object.if_contains("email");
  const auto* uuid = object.if_contains("uuid");
  const auto* orgs = object.if_contains("orgs");
  if (exp == nullptr || email == nullptr || uuid == nullptr || orgs == nullptr) return std::nullopt;
  auto exp_value = unsigned_of(*exp);
  if (!exp_value || !email->is_string() || !uuid->is_string() || !orgs->is_object()) {
    return std::nullopt;
  }
  claims.exp = *exp_value;
  claims.email = std::string(email->get_string());
  claims.uuid = std::string(uuid->get_string());
  for (const auto& member : orgs->get_object()) {
    // A malformed organization refuses the whole token. Its roles are checked before its name is
    // parsed, so this holds even for a name that is no UUID and would otherwise just be skipped.
    if (!member.value().is_object()) return std::nullopt;
    const auto* roles = member.value().get_object().if_contains("roles");
    if (roles == nullptr || !roles->is_array()) return std::nullopt;
    std::vector<std::string> granted;
    for (const auto& role : roles->get_array()) {
      if (!role.is_string()) return std::nullopt;
      granted.emplace_back(role.get_string());
    }
    auto organization = parse_uuid(member.key());
    if (!organization) continue;
    // The entry is created even when the roles list is empty, so such an organization is still
    // found by granted_organization, with no roles to grant anything.
    auto& held = claims.orgs[*organization].roles;
    held.insert(held.end(), std::make_move_iterator(granted.begin()),
                std::make_move_iterator(granted.end()));
  }
  return claims;
}

// An `aud` that is a text or a list of texts: no audience is expected, so such a token is refused.
bool names_an_audience(const boost::json::value& payload) {
  const auto* aud = payload.get_object().if_contains("aud");
  if (aud == nullptr) return false;
  if (aud->is_string()) return true;
  if (!aud->is_array()) return false;
  // An empty list passes the loop untouched and counts as naming an audience.
  for (const auto& element : aud->get_array()) {
    if (!element.is_string()) return false;
  }
  return true;
}

// A `scopes` column: a JSON array (its text elements), a text holding one, or nothing.
std::vector<std::string> scopes_of(const boost::json::value* column) {
  std::vector<std::string> out;
  if (column == nullptr) return out;
  const boost::json::value* list = column;
  // Declared outside the branch because `list` may point to it until the last loop ends.
  boost::json::value parsed;
  if (column->is_string()) {
    auto read = json::read_json(column->get_string());
    if (!read || !read->is_array()) return out;
    parsed = std::move(*read);
    list = &parsed;
  }
  if (!list->is_array()) return out;
  for (const auto& element : list->get_array()) {
    if (element.is_string()) out.emplace_back(element.get_string());
  }
  return out;
}

}  // namespace

std::expected<Claims, std::string> decode_console_jwt(std::string_view token,
                                                      const core::DecryptedConfig* bundle,
                                                      std::int64_t now_seconds) {
  // Two dots are needed: "a.b" fails because nothing before its last dot holds another, while
  // "a.b.c" leaves "a.b" and passes. Further dots are left to the verification.
  const auto last = token.rfind('.');
  if (last == std::string_view::npos || token.substr(0, last).find('.') == std::string_view::npos) {
    return std::unexpected(std::string("Invalid token"));
  }
  // Without a key nothing can be checked: every token is refused.
  auto secret = sealed_text(bundle, "jwt_secret");
  if (!secret) return std::unexpected(std::string(kUnknownError));
  // HS256 only, the algorithm bound to the key, `exp` required with 60 seconds of leeway.
  auto payload = assertions::verify_jwt_token(token, config::JwtConfig{std::move(*secret)}, nullptr,
                                              now_seconds);
  // The order matters: names_an_audience calls get_object without a check of its own, so is_object
  // must come first.
  if (!payload || !payload->is_object() || names_an_audience(*payload)) {
    return std::unexpected(std::string(kUnknownError));
  }
  auto claims = read_claims(*payload);
  if (!claims) return std::unexpected(std::string(kUnknownError));
  return std::move(*claims);
}

boost::asio::awaitable<std::expected<Claims, std::string>> verify_jwt_header(
    http_server::HeaderList headers, const core::DecryptedConfig* bundle) {
  auto value = http_server::find_header(headers, "corvane-jwt");
  if (!value) co_return std::unexpected(std::string("token missing"));
  // Tab and the bytes 32 to 126 pass; DEL and every byte of a non-ASCII character are refused. An
  // empty value passes here and then fails as "Invalid token", having no dot.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) {
      co_return std::unexpected(std::string("failed to convert header to a str"));
    }
  }
  // The system clock counts from the Unix epoch, as `exp` does; a steady clock could not be
  // compared with it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  co_return decode_console_jwt(*value, bundle, now);
}

std::optional<GrantedOrganization> granted_organization(const Claims& claims,
                                                        std::string_view named) {
  auto organization = parse_uuid(named);
  if (!organization) return std::nullopt;
  auto grant = claims.orgs.find(*organization);
  if (grant == claims.orgs.end()) return std::nullopt;
  // `grant` points into `claims`, so the claims must outlive the result.
  return GrantedOrganization{*organization, to_string(*organization), &grant->second};
}

boost::asio::awaitable<ScopeDecision> require_role_scope(Claims claims, std::string org_uuid,
                                                         std::string scope,
                                                         std::optional<std::string> role_to_assign) {
  // An organization the token does not grant is a plain refusal, not a failure. `claims` is held
  // by value in the coroutine, which keeps `roles` valid across the awaits below.
  auto organization = granted_organization(claims, org_uuid);
  if (!organization) co_return false;
  const auto& roles = organization->grant->roles;
  if (role_to_assign) {
    bool may_assign = false;
    for (const auto& role : roles) {
      // An owner may hand out any role, others only one they hold, compared as exact text. Passing
      // this does not grant the scope, which is still checked below.
      if (role == "owner" || role == *role_to_assign) may_assign = true;
    }
    if (!may_assign) {
      co_return std::unexpected(
          postgres::LookupFailure::not_served("user has no permission to assign this role"));
    }
  }
  auto pool = control_plane_pool();
  if (!pool) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  std::vector<std::string> errors;
  // Stays NotServed when roles merely have no row; only a failed query changes it.
  auto kind = postgres::LookupFailure::Kind::NotServed;
  bool read_some_scopes = false;
  for (const auto& role : roles) {
    // Roles are taken in token order, so those listed before "owner" are queried first, but their
    // errors no longer count once it is reached.
    if (role == "owner") co_return true;
    auto op = postgres::pg_query_json_typed(
        *pool, "SELECT scopes FROM cx_roles WHERE uuid = $1::uuid AND organization_uuid = $2::uuid",
        {boost::json::value(role), boost::json::value(organization->text)});
    auto rows = co_await std::move(op);
    if (!rows) {
      const auto failed = postgres::LookupFailure::of_database(rows.error()).kind;
      // Unavailable sticks once seen; otherwise the latest failure's kind wins. Unavailable then
      // Failed stays Unavailable, and so does the reverse order.
      if (kind != postgres::LookupFailure::Kind::Unavailable) kind = failed;
      errors.push_back("Failed to query role " + role + ": " + rows.error().message);
      continue;
    }
    if (rows->empty()) {
      errors.push_back("No data returned for role " + role);
      continue;
    }
    const auto& first = rows->front();
    auto scopes = scopes_of(first.is_object() ? first.get_object().if_contains("scopes") : nullptr);
    // A role without scopes adds no error but does not count as read either, so another role's
    // error can still be reported.
    if (scopes.empty()) continue;
    read_some_scopes = true;
    for (const auto& granted : scopes) {
      if (granted == scope) co_return true;
    }
  }
  // Errors surface only if no role yielded scopes. If one query fails and another role lists
  // scopes without the wanted one, the answer is false; with no roles at all it is false too.
  if (!errors.empty() && !read_some_scopes) {
    std::string text = "Failed to validate roles: ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) text += "; ";
      text += errors[i];
    }
    co_return std::unexpected(postgres::LookupFailure{kind, std::move(text)});
  }
  co_return false;
}

}  // namespace corvane::managed_api
