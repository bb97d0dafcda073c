#pragma once
// The deployed configurations of organizations' environments, read from the control-plane
// database: the lookup of the configuration and interface that serve a route and method (with
// its cache, `ManagedConfigCache`), the deployed modules of an environment, and the load of every
// configuration of an environment (which refreshes `McpRegistryCache`).
//
// Both caches are keyed by the organization's canonical UUID, a colon and the environment: a
// custom path is looked up afresh in the control plane at every call, so a path that moves to
// another organization, or is given up, stops serving its old owner at once. Both hold at most
// 10,000 entries; the configuration cache keeps the empty lists of identifiers that name no
// deployment in a part of their own (1,000 entries), since anyone can send such identifiers.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "config/types/integration_config.hpp"
#include "loading/modules.hpp"
#include "managed_api/shared_cache.hpp"
#include "postgres/store_failure.hpp"
#include "mcp/servers.hpp"

namespace corvane::managed_api {

using ConfigList = std::vector<std::shared_ptr<const config::IntegrationConfig>>;

inline constexpr std::size_t kManagedCacheCapacity = 10'000;
inline constexpr std::size_t kEmptyListCapacity = 1'000;
inline constexpr std::string_view kUnableToFindConfig = "Unable to find config";

// An environment's deployed configurations as the lookup keeps them: in the order of the rule
// (by name, then by id; loading::comes_first), each with
// whether its text holds any configuration-wide marker (one without is served without the
// per-request resolution).
struct CachedConfigs {
  ConfigList configs;
  std::vector<bool> marked;
  // Of each route and method, the configuration (its place in `configs`) and interface that
  // answer it by match_route's rule, found once for the list rather than at every request.
  struct Served {
    std::string method;
    std::size_t config = 0;
    std::string interface_name;
  };
  struct RouteHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::vector<Served>, RouteHash, std::equal_to<>> routes;
};

// The list in the order of the rule, its markers looked for and its routes indexed.
CachedConfigs cached_configs(ConfigList configs);

// The lists of organizations that deploy something, and apart from them the empty lists, so that
// no number of unknown identifiers pushes an organization's list out.
class ManagedConfigCache {
 public:
  using Clock = SharedCache<CachedConfigs>::Clock;
  ManagedConfigCache(std::size_t capacity, std::size_t empty_capacity,
                     std::optional<Clock::duration> ttl)
      : deployed_(capacity, ttl), empty_(empty_capacity, ttl) {}

  std::shared_ptr<const CachedConfigs> find(const std::string& key) {
    if (auto found = deployed_.find(key)) return found;
    return empty_.find(key);
  }
  void insert(std::string key, std::shared_ptr<const CachedConfigs> value) {
    const bool empty = !value || value->configs.empty();
    (empty ? deployed_ : empty_).invalidate(key);
    (empty ? empty_ : deployed_).insert(std::move(key), std::move(value));
  }
  void invalidate(const std::string& key) {
    deployed_.invalidate(key);
    empty_.invalidate(key);
  }
  std::size_t size() const { return deployed_.size() + empty_.size(); }

 private:
  SharedCache<CachedConfigs> deployed_;
  SharedCache<CachedConfigs> empty_;
};
using McpRegistryCache = SharedCache<mcp::McpServerRegistry>;

// The process's caches, created on first use; the configuration cache's time-to-live comes from
// CORVANE__MANAGED_CONFIG_CACHE_TTL_SECS (default 60; "0" expires every entry at once).
ManagedConfigCache& managed_config_cache();
McpRegistryCache& mcp_registry_cache();

// The time-to-live setting's reading: an optional "+" and decimal digits fitting 64 bits, else
// 60 seconds; values beyond 1000 years are held to 1000 years.
std::chrono::seconds config_cache_ttl(const char* value);

// "{organization}:{environment}", the organization as its canonical UUID text when it is a UUID in
// any form, else (a custom path) as written.
std::string cache_key(std::string_view organization, std::string_view environment);

// The organization an identifier names now: a UUID in any form as its canonical text; a custom
// path as the UUID of the one organization that holds it in the control plane, read at every
// call (none when no organization, or more than one, holds it). Fails when the control plane
// does not answer (Unavailable for a path without the control-plane pool).
boost::asio::awaitable<std::expected<std::optional<std::string>, postgres::LookupFailure>>
resolve_organization(std::string organization);


struct ManagedConfigMatch {
  std::string interface_name;
  // Its markers resolved (a private copy when it has any, else the loaded one), its `cx_org_uuid`
  // and `cx_uuid` those of the control-plane row that serves the route (config::tenancy_of gives
  // them back).
  std::shared_ptr<const config::IntegrationConfig> config;
};

// The configuration and interface that serve the route and method. Not served: "unsupported
// environment: {}", "Unable to find config", the interpolation's or reader's message; else the
// control plane's failure.
boost::asio::awaitable<std::expected<ManagedConfigMatch, postgres::LookupFailure>> find_managed_config(
    std::string organization, std::string environment, std::string route, std::string method);

// Handle to module spec of the environment's enabled deployed modules.
boost::asio::awaitable<std::expected<loading::JsonModuleMap, std::string>> fetch_deployed_modules(
    std::string organization, std::string environment);

// Why a stored configuration document does not load: its module references could not be
// resolved (`in_modules`), or it does not read as a configuration. `message` as the resolver or
// reader gives it, `logged` with the values it quotes redacted.
struct DocumentFailure {
  bool in_modules = false;
  std::string message;
  std::string logged;
};

// A stored configuration document as the node loads it: its module references replaced from
// `modules` (none resolved when there are none), then read as a configuration.
std::expected<config::IntegrationConfig, DocumentFailure> read_deployed_document(
    boost::json::value document, const loading::JsonModuleMap& modules);

// How a row that fails is reported: the lookup logs ERROR events, the environment load a WARN
// event for module failures and nothing for reading failures.
enum class RowReports { Lookup, Environment };

// The configurations of a configuration query's rows, in row order, each with `cx_uuid` and
// `cx_org_uuid` from its row, its modules resolved (when `modules` is not empty) and its plans
// compiled; rows that fail are dropped.
ConfigList load_managed_configs(const boost::json::array& rows,
                                const loading::JsonModuleMap& modules,
                                std::string_view environment, RowReports reports);

// Every deployed configuration of the environment, loaded afresh, in the order of the rule (as
// the route lookup keeps them); stores the registry of the list in `McpRegistryCache` on success. Fails as the route lookup does: its `public_text` is
// what a caller may be shown.
boost::asio::awaitable<std::expected<ConfigList, postgres::LookupFailure>> load_environment_configs(
    std::string organization, std::string environment);

// The first match of route and method in the list (its index, CachedConfigs::routes): an
// interface named by the route decides alone in its configuration; else one whose `route` equals
// it (smallest name first); the method of an interface without one is "GET".
const CachedConfigs::Served* match_route(const CachedConfigs& list, std::string_view route,
                                         std::string_view method);

}  // namespace corvane::managed_api
