#include "websocket/admission.hpp"

#include <algorithm>

#include "cache/get_or_fetch.hpp"
#include "config/types/integration_config.hpp"
#include "core/client_network.hpp"
#include "core/hmac.hpp"
#include "core/log_throttle.hpp"
#include "postgres/organization_path.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "postgres/store_failure.hpp"
#include "realtime/connections.hpp"
#include "realtime/hub.hpp"
#include "realtime/router.hpp"
#include "websocket/log_targets.hpp"
#include "websocket/org_config.hpp"
#include "websocket/settings.hpp"

namespace corvane::websocket {

namespace {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The first value of a header, when it is visible ASCII.
std::optional<std::string_view> text_header(const http_server::HeaderList& headers,
                                            std::string_view name) {
  auto value = http_server::find_header(headers, name);
  if (!value || !http_server::is_visible_ascii(*value)) return std::nullopt;
  return value;
}

// The authorization value without its bearer prefix, trimmed.
std::string_view bearer_value(std::string_view value) {
  std::string_view trimmed = trim(value);
  if (trimmed.size() >= 7 && (trimmed.starts_with("Bearer ") || trimmed.starts_with("bearer "))) {
    return trim(trimmed.substr(7));
  }
  return trimmed;
}

// The organization a managed path's segment names: a UUID as written; a custom path as the UUID
// of the one organization that holds it, read afresh at every upgrade in the asking client's
// share of the control-plane connections (as written when none holds it). Fails when the
// control plane could not be asked.
boost::asio::awaitable<std::expected<std::string, postgres::LookupFailure>> organization_named(
    std::string segment, Owner asking) {
  if (parse_uuid(segment)) co_return segment;
  const auto* node_pool = postgres::control_plane_pool();
  if (node_pool == nullptr) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  auto looking = postgres::organization_of_custom_path(node_pool->for_owner(std::move(asking)),
                                                       segment);
  auto held = co_await std::move(looking);
  if (!held) {
    CORVANE_WARN_THROTTLED(kGatewayTarget, "WS custom path lookup failed",
                           {"organization_uuid", segment}, {"error", held.error().message});
    co_return std::unexpected(postgres::LookupFailure::of_database(std::move(held.error())));
  }
  co_return held->value_or(std::move(segment));
}

}  // namespace

std::optional<std::string> extract_ws_credential(const http_server::HeaderList& headers,
                                                 const std::optional<std::string>& token,
                                                 const std::optional<std::string>& api_key) {
  if (auto jwt = text_header(headers, "corvane-jwt")) {
    if (auto value = trim(*jwt); !value.empty()) return std::string(value);
  }
  if (auto authorization = text_header(headers, "authorization")) {
    if (auto value = bearer_value(*authorization); !value.empty()) return std::string(value);
  }
  if (auto key = text_header(headers, "x-api-key")) {
    if (auto value = trim(*key); !value.empty()) return std::string(value);
  }
  if (token) {
    if (auto value = trim(*token); !value.empty()) return std::string(value);
  }
  if (api_key && !api_key->empty()) return *api_key;
  return std::nullopt;
}

std::optional<std::string> extract_ws_api_key(const http_server::HeaderList& headers,
                                              const std::optional<std::string>& api_key) {
  if (auto authorization = text_header(headers, "authorization")) {
    return std::string(bearer_value(*authorization));
  }
  if (auto key = text_header(headers, "x-api-key")) return std::string(trim(*key));
  return api_key;
}

boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>> lookup_ws_api_key(
    Uuid key, Uuid organization, Owner asking) {
  const auto* node_pool = postgres::control_plane_pool();
  if (node_pool == nullptr) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  const auto pool = node_pool->for_owner(std::move(asking));
  std::vector<boost::json::value> params{boost::json::value(to_string(key)),
                                         boost::json::value(to_string(organization))};
  auto query = postgres::pg_query_json_typed(
      pool, "SELECT uuid FROM cx_api_keys WHERE api_key = $1::uuid AND organization_uuid = $2::uuid",
      std::move(params));
  auto rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(postgres::LookupFailure::of_database(std::move(rows.error())));
  co_return !rows->empty();
}

boost::asio::awaitable<CredentialCheck> check_ws_api_key(std::string organization,
                                                         std::string candidate,
                                                         std::chrono::seconds ttl, Owner asking) {
  const auto not_known = std::unexpected(CredentialRefusal::NotKnown);
  auto org = parse_uuid(organization);
  if (!org) {
    CORVANE_WARN(kGatewayTarget, "WS auth: invalid org UUID", {"organization_uuid", organization});
    co_return not_known;
  }
  auto key = parse_uuid(candidate);
  if (!key) {
    CORVANE_WARN(kGatewayTarget, "WS auth: invalid api key format",
                 {"organization_uuid", organization});
    co_return not_known;
  }
  // The cache logs its keys: the API key goes in as its digest. Only a confirmed key is filed in
  // the organization's space: a refusal is anybody's guess at a key, and filed there it would
  // spend the organization's own keys and writes.
  std::string cache_key = "ws_auth:" + to_string(*org) + ":" + crypto::sha256_hex(to_string(*key));
  auto store = cache::global_cache();
  if (!store) {
    CORVANE_WARN_THROTTLED(kGatewayTarget, "WS auth query failed",
                           {"organization_uuid", organization},
                           {"error", cache::cache_error_text(store.error())});
    co_return std::unexpected(CredentialRefusal::StoreUnavailable);
  }
  // The only refusal the fetch gives itself: the control plane answered, and the key is none of
  // the organization's.
  auto fetch = [key = *key, org = *org, asking = std::move(asking)]()
      -> boost::asio::awaitable<std::expected<bool, postgres::LookupFailure>> {
    auto looking = lookup_ws_api_key(key, org, asking);
    auto found = co_await std::move(looking);
    if (found && !*found) co_return std::unexpected(postgres::LookupFailure::not_served(""));
    co_return found;
  };
  auto cached = cache::get_or_fetch_in<bool>(**store, *org, std::move(cache_key),
                                             std::max(ttl, std::chrono::seconds(1)),
                                             std::move(fetch));
  auto verdict = co_await std::move(cached);
  if (!verdict && !verdict.error().unanswered()) co_return not_known;
  if (!verdict) {
    CORVANE_WARN_THROTTLED(kGatewayTarget, "WS auth query failed",
                           {"organization_uuid", organization}, {"error", verdict.error().text});
    co_return std::unexpected(CredentialRefusal::StoreUnavailable);
  }
  if (!*verdict) co_return not_known;
  co_return CredentialCheck{};
}

boost::asio::awaitable<std::optional<bool>> route_is_public(std::string organization,
                                                            std::string environment,
                                                            std::string interface_name,
                                                            bool managed) {
  auto resolving = resolve_ws_route(std::move(organization), std::move(environment),
                                    interface_name, managed);
  auto route = co_await std::move(resolving);
  if (!route && route.error().unanswered()) {
    (void)route.error().reported(kGatewayTarget);
    co_return std::nullopt;
  }
  if (!route) co_return false;
  auto found = route->config->interfaces.find(interface_name);
  if (found == route->config->interfaces.end() || !found->second) co_return false;
  co_return found->second->public_.value_or(false);
}

boost::asio::awaitable<std::expected<HandOver, Refusal>> admit_ws_connection(
    WsRequestData request, bool managed, std::shared_ptr<telemetry::ApiCounter> api_counter) {
  const WsSettings settings = current_ws_settings();
  HandOver handover;
  handover.credential = extract_ws_credential(request.headers, request.token, request.api_key);
  bool confirmed_key = false;
  if (managed) {
    auto candidate = extract_ws_api_key(request.headers, request.api_key);
    // A custom path stands for its organization's UUID, as on the default path, from here on.
    auto naming = organization_named(request.organization,
                                     Owner::anonymous(core::client_network(request.client_ip)));
    auto named = co_await std::move(naming);
    // Which organization a custom path names is the control plane's to say: while it cannot, a
    // key cannot be checked against it, nor can the path's interface tell whether it wants one.
    if (!named) {
      co_return std::unexpected(Refusal{503, std::string(candidate && parse_uuid(*candidate)
                                                             ? kCredentialCheckUnavailable
                                                             : postgres::kStoreUnavailable)});
    }
    request.organization = std::move(*named);
    if (candidate) {
      auto checking = check_ws_api_key(
          request.organization, *candidate,
          std::chrono::seconds(std::min<std::uint64_t>(settings.auth_cache_ttl_secs, 1u << 30)),
          Owner::anonymous(core::client_network(request.client_ip)));
      const auto verdict = co_await std::move(checking);
      confirmed_key = verdict.has_value();
      // A key the control plane could not be asked about is not a wrong key.
      if (!verdict && verdict.error() == CredentialRefusal::StoreUnavailable) {
        co_return std::unexpected(Refusal{503, std::string(kCredentialCheckUnavailable)});
      }
      if (!confirmed_key && parse_uuid(*candidate)) {
        co_return std::unexpected(Refusal{401, std::string(kMissingCredentials)});
      }
    }
    if (!confirmed_key && !handover.credential) {
      auto asking = route_is_public(request.organization, request.environment,
                                    request.interface_name, managed);
      const auto is_public = co_await std::move(asking);
      // Whether the interface wants a credential is not known while the control plane is out.
      if (!is_public) {
        co_return std::unexpected(Refusal{503, std::string(postgres::kStoreUnavailable)});
      }
      if (!*is_public) co_return std::unexpected(Refusal{401, std::string(kMissingCredentials)});
    }
    handover.unverified = !confirmed_key && handover.credential.has_value();
  }
  // A self-hosted node verifies nobody: its connections count under the organization key, every
  // spelling of a UUID as one. A managed node's connection without a confirmed key (a public
  // interface's, a credential the interfaces are left to verify) counts under its client address.
  handover.owner = realtime::connection_owner(request.organization, !managed || confirmed_key,
                                              request.client_ip);
  if (settings.max_connections_per_org != 0 &&
      realtime::org_connection_count(handover.owner) >= settings.max_connections_per_org) {
    co_return std::unexpected(Refusal{429, std::string(kConnectionLimitReached)});
  }
  // Organizations named by the paths are not bounded by the per-organization limit: the node
  // admits no more connections than its router has links.
  if (const auto* router = realtime::pubsub_router();
      router != nullptr && router->link_count() >= router->limits().max_links) {
    co_return std::unexpected(Refusal{429, std::string(kConnectionLimitReached)});
  }
  handover.organization = std::move(request.organization);
  handover.environment = std::move(request.environment);
  handover.interface_name = std::move(request.interface_name);
  handover.client_address = std::move(request.client_address);
  handover.api_counter = std::move(api_counter);
  handover.max_frame_bytes = settings.max_frame_bytes;
  handover.connection_limit = settings.max_connections_per_org;
  handover.managed = managed;
  co_return handover;
}

}  // namespace corvane::websocket
