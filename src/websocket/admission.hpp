#pragma once
// Admission of a realtime WebSocket connection: the credential it presents, the API-key check of
// a managed node (verdicts cached per organization and key), the `public` flag of the route's
// interface, and the connection limit per owner: an organization, for the connections admitted
// for it, and the client address, for a managed node's connections that nothing verified.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/credential_check.hpp"
#include "core/owner.hpp"
#include "core/uuid.hpp"
#include "http_server/http_types.hpp"
#include "postgres/store_failure.hpp"
#include "templates/run_data.hpp"

namespace corvane::telemetry {
class ApiCounter;
}  // namespace corvane::telemetry

namespace corvane::websocket {

// What the upgrade request carries, as the route extracted it.
struct WsRequestData {
  std::string organization;  // the {org_uuid} segment as given (percent-decoded)
  std::string environment;
  std::string interface_name;
  std::optional<std::string> api_key;  // query parameters, percent-decoded
  std::optional<std::string> token;
  http_server::HeaderList headers;
  std::string client_address;  // "a.b.c.d:port" or "[v6]:port"
  // The client the HTTP listener counts the connection under (HttpRequest::client): the peer,
  // or behind a proxy it trusts the client the request names.
  std::string client_ip;
};

// What the connection task is handed.
struct HandOver {
  std::string organization;
  std::string environment;
  std::string interface_name;
  std::string client_address;
  std::optional<std::string> credential;
  std::shared_ptr<telemetry::ApiCounter> api_counter;
  std::uint64_t max_frame_bytes = 0;
  std::uint32_t connection_limit = 0;  // 0: none
  // Whom the connection counts under against the limit: the organization a confirmed key (or a
  // self-hosted node's path) names, or, for a managed node's connection nothing verified, its
  // client address (realtime::connection_owner).
  std::string owner;
  bool managed = false;
  // A managed node's credential that is no confirmed API key: the interfaces verify it, and its
  // channel operations need the interface's authorizer.
  bool unverified = false;
  // The connection's client as its upgrade request gave it (http_server::request_client): the
  // client of every run its frames and its channel checks start. Shared with the connection's
  // channel checks rather than copied into them: it is kept while the connection lasts.
  std::shared_ptr<const templates::ClientIp> client;
};

struct Refusal {
  unsigned status = 401;
  std::string text;
};

inline constexpr std::string_view kMissingCredentials = "missing credentials";
inline constexpr std::string_view kConnectionLimitReached = "connection limit reached";
inline constexpr std::string_view kCredentialCheckUnavailable =
    "API key check unavailable, try again later";

// The first of: header corvane-jwt, authorization (a "Bearer " or "bearer " prefix removed),
// x-api-key (each trimmed, visible ASCII only, not empty), query token (trimmed), query api_key
// (as given); nothing when none gives a value.
std::optional<std::string> extract_ws_credential(const http_server::HeaderList& headers,
                                                 const std::optional<std::string>& token,
                                                 const std::optional<std::string>& api_key);

// The first present of: authorization (prefix removed), x-api-key, query api_key; an empty value
// counts.
std::optional<std::string> extract_ws_api_key(const http_server::HeaderList& headers,
                                              const std::optional<std::string>& api_key);

// Confirmed only when the key is one of the organization's API keys; NotKnown when it is not
// (or the organization or key is no UUID), StoreUnavailable when the control plane could not be
// asked (no pool, a failed query: WARN "WS auth query failed" with its text). A confirmed key's
// verdict is cached under "ws_auth:{org}:{SHA-256 of the key}" for `ttl` (at least a second); a
// refusal is filed nowhere, so that guessed keys cannot spend the organization's cache. The
// lookup of a key not yet confirmed is the asking client's (`asking`: its address), and takes
// its control-plane connection in that client's share, never in the organization's it names.
boost::asio::awaitable<CredentialCheck> check_ws_api_key(std::string organization,
                                                         std::string candidate,
                                                         std::chrono::seconds ttl,
                                                         Owner asking = Owner::anonymous(""));

// The control-plane lookup, in `asking`'s share of the pool: whether the key exists for the
// organization, or the control plane's failure.
boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>> lookup_ws_api_key(
    Uuid key, Uuid organization, Owner asking);

// Whether the route's interface is marked `public`; nothing when the control plane could not be
// asked.
boost::asio::awaitable<std::optional<bool>> route_is_public(std::string organization,
                                                            std::string environment,
                                                            std::string interface_name,
                                                            bool managed);

// The admission decision: the hand-over, or 401 "missing credentials" / 429 "connection limit
// reached" / 503 "API key check unavailable, try again later" (an API key the control plane
// could not be asked about, or whose custom path it could not be asked about) / 503
// "configuration store unavailable, try again later" (no credential, and the control plane could
// not say whether the interface is public; any other upgrade by a custom path it could not say
// the organization of). On a managed node
// an organization segment that is a custom path is the UUID of the organization holding it (read
// at every upgrade) from the key check on, the hand-over's organization included.
boost::asio::awaitable<std::expected<HandOver, Refusal>> admit_ws_connection(
    WsRequestData request, bool managed, std::shared_ptr<telemetry::ApiCounter> api_counter);

}  // namespace corvane::websocket
