/*
 * Finds the deployed configuration that serves a route, and loads an environment's configurations
 * together with their MCP registry. A lookup turns the organization into its canonical UUID, takes
 * that organization's list from the cache or loads it from the control-plane database, and matches
 * route and method against an index built once for each list. Cached lists are shared and do not
 * change; a configuration with markers is resolved into a copy at each lookup. An unreadable row
 * is dropped alone. A database that could not answer is kept apart from a route that is not
 * served.
 */
#include "managed_api/config_lookup.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "config/types/run_tenancy.hpp"
#include "core/env_settings.hpp"
#include "core/organization_owner.hpp"
#include "core/log.hpp"
#include "http_server/route_table.hpp"
#include "loading/interface_lookup.hpp"
#include "loading/load_config.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/settings.hpp"
#include "plan/exec_plan.hpp"
#include "postgres/organization_path.hpp"
#include "postgres/pg_pool.hpp"
#include "runners/stored_config.hpp"
#include "template_sources/config_markers.hpp"

namespace corvane::managed_api {
namespace {

constexpr std::string_view target = "corvane_managed_api::configs";
constexpr std::int64_t kMaxTtlSeconds = 31'536'000'000;  // 1000 years

// Puts the environment's column name in place of each "{}": with the column "x", "ON c.{} =
// r.uuid" becomes "ON c.x = r.uuid". SQL cannot take a column name as a parameter, so it becomes
// part of the statement, and the callers take it from environment_column rather than from the
// request. The reserve counts on the two placeholders each query has.
std::string replace_environment(std::string_view sql, std::string_view column) {
  std::string out;
  out.reserve(sql.size() + 2 * column.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '{' && i + 1 < sql.size() && sql[i + 1] == '}') {
      out += column;
      // Steps over the closing brace, which would otherwise be copied behind the column name.
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

// The organization condition and its parameter: a UUID in any form is sent canonical, anything
// else is a custom path sent unchanged.
struct OrgCondition {
  // The condition speaks of its value as $1, so a query that uses it has to send `parameter` as
  // its first parameter.
  std::string condition;
  std::string parameter;
};
// `prefix` is the alias of the table that holds organization_uuid: "c" for configurations, "m" for
// modules. It has to match the alias in the query the condition is put into.
OrgCondition org_condition(std::string_view prefix, std::string_view organization) {
  if (auto uuid = canonical_uuid(organization)) {
    return {std::string(prefix) + ".organization_uuid = $1::uuid", *uuid};
  }
  return {std::string(prefix) +
              ".organization_uuid = (SELECT uuid FROM cx_organization WHERE custom_path = $1)",
          std::string(organization)};
}

// Selects each enabled configuration with a revision in this environment's column. Route and
// method are not part of the query: they are matched in memory, so that one loaded list can serve
// each route of the organization.
std::string lookup_sql(std::string_view column, const OrgCondition& org) {
  return replace_environment(
      "\n    SELECT\n"
      "        c.organization_uuid as organization_uuid,\n"
      "        c.uuid as config_uuid,\n"
      "        r.uuid as rev_uuid,\n"
      "        c.role_uuid,\n"
      "        r.config_json\n"
      "    FROM cx_configurations c\n"
      "    INNER JOIN cx_configuration_revisions r ON c.{} = r.uuid\n"
      "    WHERE c.enabled = true\n"
      "      AND " + org.condition + "\n"
      "      AND c.{} IS NOT NULL",
      column);
}

// The same configurations as lookup_sql selects, in fewer columns. load_managed_configs needs
// config_uuid, organization_uuid and config_json, so those names have to stay in both queries.
std::string environment_sql(std::string_view column, const OrgCondition& org) {
  return replace_environment(
      "\n    SELECT c.uuid as config_uuid, c.organization_uuid, r.config_json\n"
      "    FROM cx_configurations c\n"
      "    INNER JOIN cx_configuration_revisions r ON c.{} = r.uuid\n"
      "    WHERE c.enabled = true\n"
      "      AND " + org.condition + "\n"
      "      AND c.{} IS NOT NULL",
      column);
}

// The names `handle` and `spec_json` are the ones fetch_deployed_modules reads from the rows.
std::string modules_sql(std::string_view column, const OrgCondition& org) {
  return replace_environment(
      "\n    SELECT m.handle, mr.spec_json\n"
      "    FROM cx_modules m\n"
      "    INNER JOIN cx_module_revisions mr ON m.{} = mr.uuid\n"
      "    WHERE m.enabled = true\n"
      "      AND " + org.condition + "\n"
      "      AND m.{} IS NOT NULL",
      column);
}

// An interface without a method answers GET. The default is static because a reference to it is
// returned.
const std::string& method_of(const config::Interface& interface) {
  static const std::string get = "GET";
  return interface.method ? *interface.method : get;
}

// Quotes the very text a caller gets for a route that is not found, so that the log line can be
// matched to the answer.
std::string dropped_text(std::string_view head, std::string_view tail) {
  return std::string(head) + "\"" + std::string(kUnableToFindConfig) + "\"" + std::string(tail);
}

// The control-plane pool as the organization's: its lookups take connections within its share,
// never more of the pool than any one organization may hold.
std::optional<postgres::PgPool> organization_pool(std::string_view organization) {
  auto pool = control_plane_pool();
  if (pool) pool = pool->for_owner(organization_owner(organization));
  return pool;
}

// Of the configurations serving one route the first by name, then by id, answers: the rule of
// every trigger's lookup, whatever order the database gives the rows in.
ConfigList in_rule_order(ConfigList configs) {
  // A missing id is compared as empty text, and entries equal in both name and id keep the order
  // they came in.
  std::ranges::stable_sort(configs, [](const auto& a, const auto& b) {
    return loading::comes_first(a->name, a->cx_uuid.value_or(""), b->name,
                                b->cx_uuid.value_or(""));
  });
  return configs;
}

}  // namespace

// Reads the lifetime in seconds: no value, an empty one or one that is not a number gives 60, and
// zero is kept as zero. "+5" gives 5, "++5" gives 60 because just one sign is taken off, and "000"
// gives 0.
std::chrono::seconds config_cache_ttl(const char* value) {
  if (value == nullptr) return std::chrono::seconds(60);
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::chrono::seconds(60);
  if (text == "0" || text.find_first_not_of('0') == std::string_view::npos) {
    return std::chrono::seconds(0);
  }
  auto number = env::parse_plain_u64(text);
  if (!number) return std::chrono::seconds(60);
  // A number above the maximum is lowered to it instead of falling back to 60: 40000000000 becomes
  // 31536000000.
  if (*number > static_cast<std::uint64_t>(kMaxTtlSeconds)) {
    return std::chrono::seconds(kMaxTtlSeconds);
  }
  return std::chrono::seconds(static_cast<std::int64_t>(*number));
}

ManagedConfigCache& managed_config_cache() {
  // Built at the first call, under the language's guarantee that one thread initializes it; the
  // lifetime is read from the settings at that moment and not again.
  static ManagedConfigCache cache(
      kManagedCacheCapacity, kEmptyListCapacity,
      std::chrono::duration_cast<ManagedConfigCache::Clock::duration>(
          managed_settings().config_cache_ttl));
  return cache;
}

// One registry cache for the process, which load_environment_configs fills and clears under the
// keys cache_key makes.
McpRegistryCache& mcp_registry_cache() {
  static McpRegistryCache cache(kManagedCacheCapacity, std::nullopt);
  return cache;
}

std::string cache_key(std::string_view organization, std::string_view environment) {
  // One organization is one key whatever form its UUID was written in, the form the pollers
  // invalidate; a custom path keys as written.
  const auto canonical = canonical_uuid(organization);
  const std::string_view name = canonical ? std::string_view(*canonical) : organization;
  std::string key;
  key.reserve(name.size() + environment.size() + 1);
  key += name;
  // The organization "acme" in the environment "live" has the key "acme:live".
  key += ':';
  key += environment;
  return key;
}

// Three outcomes: an error when the control plane could not be asked, an empty value when the path
// names no organization, else the canonical UUID. A UUID is only brought into canonical form and
// not looked up, so getting one back does not prove that the organization exists.
boost::asio::awaitable<std::expected<std::optional<std::string>, postgres::LookupFailure>>
resolve_organization(std::string organization) {
  if (auto uuid = canonical_uuid(organization)) co_return std::optional<std::string>(*uuid);
  auto pool = control_plane_pool();
  if (!pool) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  auto op = postgres::organization_of_custom_path(*pool, std::move(organization));
  auto held = co_await std::move(op);
  if (!held) co_return std::unexpected(postgres::LookupFailure::of_database(std::move(held.error())));
  if (!*held) co_return std::optional<std::string>();
  co_return canonical_uuid(**held);
}

boost::asio::awaitable<std::expected<loading::JsonModuleMap, std::string>> fetch_deployed_modules(
    std::string organization, std::string environment) {
  // An organization that is already a UUID passes through here without a query, so callers that
  // have resolved it pay for no second one.
  auto resolving = resolve_organization(organization);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error().text));
  // An unknown organization has no modules, which is an empty map and not a failure.
  if (!*resolved) co_return loading::JsonModuleMap{};
  organization = std::move(**resolved);
  auto pool = organization_pool(organization);
  if (!pool) co_return std::unexpected(std::string(kDbPoolUnavailable));
  auto column = environment_column(environment);
  if (!column) co_return std::unexpected(unsupported_environment(environment));
  auto org = org_condition("m", organization);
  auto op = postgres::pg_query_json(*pool, modules_sql(*column, org), {boost::json::value(org.parameter)});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  loading::JsonModuleMap modules;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto& object = row.get_object();
    const auto* handle = object.if_contains("handle");
    const auto* spec = object.if_contains("spec_json");
    // A row without a text handle or without a spec is passed over, and the other modules still
    // load.
    if (handle == nullptr || !handle->is_string() || spec == nullptr) continue;
    // Should two rows carry one handle, the later row's spec stays.
    modules[std::string(handle->get_string())] = *spec;
  }
  co_return modules;
}

// Turns one stored document into a configuration. The document is taken by value because the
// modules are resolved in place and the result is read from it afterwards. A failure carries two
// texts: the message itself, and one for the log with the document's values taken out.
std::expected<config::IntegrationConfig, DocumentFailure> read_deployed_document(
    boost::json::value document, const loading::JsonModuleMap& modules) {
  // With no modules the document is read as it is, with its references unresolved.
  if (!modules.empty()) {
    if (auto resolved = loading::resolve_modules(document, modules, 0); !resolved) {
      // The log text is made first, since the next statement moves the error's text away.
      std::string logged = loading::redact_values(resolved.error());
      return std::unexpected(DocumentFailure{true, std::move(resolved.error()), std::move(logged)});
    }
  }
  auto read = config::read_integration_config_from_value(document);
  if (!read) {
    // Made before the message is moved out, for the same reason.
    std::string logged = config::without_value(read.error().message, read.error().value);
    return std::unexpected(
        DocumentFailure{false, std::move(read.error().message), std::move(logged)});
  }
  return std::move(*read);
}

// Makes configurations of the rows both queries return. A row that lacks an id, has an invalid one
// or cannot be read is left out, and the rest still load, so the result may be shorter than
// `rows`. `reports` changes what is logged, not which rows are kept.
ConfigList load_managed_configs(const boost::json::array& rows,
                                const loading::JsonModuleMap& modules,
                                std::string_view environment, RowReports reports) {
  ConfigList out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto& object = row.get_object();
    const auto* config_uuid = object.if_contains("config_uuid");
    const auto* org_uuid = object.if_contains("organization_uuid");
    if (config_uuid == nullptr || !config_uuid->is_string() || org_uuid == nullptr ||
        !org_uuid->is_string()) {
      continue;
    }
    auto config_id = canonical_uuid(config_uuid->get_string());
    auto org_id = canonical_uuid(org_uuid->get_string());
    if (!config_id || !org_id) continue;
    const auto* json = object.if_contains("config_json");
    if (json == nullptr) continue;
    auto read = read_deployed_document(*json, modules);
    if (!read && read.error().in_modules) {
      // A lookup logs an error with the organization and the environment, since routes stop
      // answering; loading an environment logs a shorter warning.
      if (reports == RowReports::Lookup) {
        CORVANE_ERROR(target,
                      dropped_text("managed module resolution failed; dropping config — its "
                                   "routes will return ",
                                   " until fixed"),
                      {"config_uuid", *config_id}, {"organization_uuid", *org_id},
                      {"environment", environment}, {"error", read.error().logged});
      } else {
        CORVANE_WARN(target, "managed module resolution failed; skipping config",
                     {"config", *config_id}, {"error", read.error().logged});
      }
      continue;
    }
    if (!read) {
      // Logged for a lookup only; loading an environment passes over the row in silence.
      if (reports == RowReports::Lookup) {
        CORVANE_ERROR(target,
                      dropped_text("managed config failed to deserialize; dropping it — every "
                                   "interface in this config will return ",
                                   " until fixed"),
                      {"config_uuid", *config_id}, {"organization_uuid", *org_id},
                      {"environment", environment}, {"error", read.error().logged});
      }
      continue;
    }
    // The ids come from the row's columns and replace whatever the document itself carried.
    read->cx_uuid = *config_id;
    read->cx_org_uuid = *org_id;
    // The plans are compiled while the configuration can still be changed; from the next line on
    // it is shared as const.
    plan::compile_exec_plan(read->interfaces);
    out.push_back(std::make_shared<const config::IntegrationConfig>(std::move(*read)));
  }
  return out;
}

// Builds the list the cache holds: the configurations in rule order, an index from route to
// interface, and a flag for those with markers. Sorting comes first because the index stores
// positions in the sorted list and because the first entry for a route and method wins.
CachedConfigs cached_configs(ConfigList configs) {
  CachedConfigs list{in_rule_order(std::move(configs)), {}, {}};
  const auto serve = [&](const std::string& route, const std::string& method, std::size_t config,
                         const std::string& name) {
    auto& served = list.routes[route];
    // An earlier configuration answers first.
    for (const auto& one : served) {
      if (one.method == method) return;
    }
    served.push_back({method, config, name});
  };
  for (std::size_t k = 0; k < list.configs.size(); ++k) {
    const auto& config = list.configs[k];
    if (!config) {
      // An empty place still gets a flag, so that marked[k] goes on belonging to configs[k].
      list.marked.push_back(false);
      continue;
    }
    auto text = config::serialize_integration_config_to_yaml(*config);
    // Markers anywhere in the text, keys included: never fewer than the resolution attempts.
    list.marked.push_back(
        !text || !template_sources::find_config_markers(*text, RunMode::ManagedServer).empty());
    const auto& interfaces = config->interfaces;
    // By route, the smallest name of each method: the interface map keeps no order.
    std::map<std::pair<std::string, std::string>, const std::string*> by_route;
    for (const auto& [name, interface] : interfaces) {
      if (!interface) continue;
      // An interface answers under its own name, whether or not it has a route.
      serve(name, method_of(*interface), k, name);
      // An interface named by a route decides alone in its configuration.
      if (!interface->route || interfaces.contains(*interface->route)) continue;
      // Of several interfaces with one route and method the smallest name is kept: if "b" and "a"
      // both have the route "x" with GET, "a" serves it. Had the configuration an interface named
      // "x", neither would get here, whatever its method. The pointers refer to the map's own
      // keys, which stay in place while the list holds the configuration.
      auto& best = by_route[{*interface->route, method_of(*interface)}];
      if (best == nullptr || name < *best) best = &name;
    }
    // Entered after the loop, because the smallest name is certain only once all interfaces have
    // been seen.
    for (const auto& [route_method, name] : by_route) {
      serve(route_method.first, route_method.second, k, *name);
    }
  }
  return list;
}

// The pointer leads into `list` and is valid for as long as the list is.
const CachedConfigs::Served* match_route(const CachedConfigs& list, std::string_view route,
                                         std::string_view method) {
  const auto found = list.routes.find(route);
  if (found == list.routes.end()) return nullptr;
  for (const auto& served : found->second) {
    if (served.method == method) return &served;
  }
  return nullptr;
}

boost::asio::awaitable<std::expected<ManagedConfigMatch, postgres::LookupFailure>> find_managed_config(
    std::string organization, std::string environment, std::string route, std::string method) {
  const auto not_served = [](std::string text) {
    return std::unexpected(postgres::LookupFailure::not_served(std::move(text)));
  };
  // An unknown environment is refused before the database is asked for anything.
  auto column = environment_column(environment);
  if (!column) co_return not_served(unsupported_environment(environment));
  // A custom path is resolved afresh, never kept: the list cached is the organization's.
  auto resolving = resolve_organization(organization);
  auto named = co_await std::move(resolving);
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (!*named) co_return not_served(std::string(kUnableToFindConfig));
  organization = std::move(**named);
  const std::string key = cache_key(organization, environment);
  auto& cache = managed_config_cache();
  // This shared pointer keeps the list alive to the end of the lookup; `match` and `config` refer
  // into it, even if the cache lets the entry go during an await.
  std::shared_ptr<const CachedConfigs> list = cache.find(key);
  if (!list) {
    auto pool = organization_pool(organization);
    if (!pool) co_return std::unexpected(postgres::LookupFailure::pool_missing());
    auto org = org_condition("c", organization);
    auto query = postgres::pg_query_json_typed(*pool, lookup_sql(*column, org),
                                               {boost::json::value(org.parameter)});
    auto rows = co_await std::move(query);
    if (!rows) co_return std::unexpected(postgres::LookupFailure::of_database(std::move(rows.error())));
    auto fetch = fetch_deployed_modules(organization, environment);
    auto modules = co_await std::move(fetch);
    if (!modules) {
      CORVANE_WARN(target, "fetch deployed modules failed; loading configs without module resolution",
                   {"org", organization}, {"error", modules.error()});
      // An empty map makes the configurations load without module resolution, so those that use no
      // modules go on serving.
      modules = loading::JsonModuleMap{};
    }
    CachedConfigs loaded =
        cached_configs(load_managed_configs(*rows, *modules, environment, RowReports::Lookup));
    list = std::make_shared<const CachedConfigs>(std::move(loaded));
    // A list without configurations is stored as well, so an organization with nothing deployed
    // need not cost a query at each request.
    cache.insert(key, list);
  }
  const CachedConfigs::Served* match = match_route(*list, route, method);
  if (match == nullptr) {
    // The fallback is tried only when the method itself has no entry, so an interface declared for
    // the exact method goes first.
    if (const auto other = http_server::fallback_method(method)) {
      match = match_route(*list, route, *other);
    }
  }
  if (match == nullptr) co_return not_served(std::string(kUnableToFindConfig));
  const auto& config = list->configs[match->config];
  // Without any marker the resolution would give the configuration back as it is: the loaded one
  // serves, with its prepared plans.
  if (!list->marked[match->config]) co_return ManagedConfigMatch{match->interface_name, config};
  // A private copy, its configuration-wide markers resolved from current values and bound to
  // the row again; the cached list stays unresolved and keeps its compiled plans.
  std::string interface_name = match->interface_name;
  // The interface name was copied beforehand, and it is joined with the resolved configuration at
  // the end, so the match itself is not searched again.
  auto preparing = runners::prepare_stored_config(config, environment);
  auto prepared = co_await std::move(preparing);
  // A hosted variable the control plane could not give is no answer about the route either.
  if (!prepared && prepared.error().control_plane) {
    co_return std::unexpected(std::move(*prepared.error().control_plane));
  }
  if (!prepared) {
    // A resolved configuration that can no longer be read is answered like an unknown route; the
    // other steps give their own message.
    if (prepared.error().step == runners::StoredConfigError::Step::Read) {
      co_return not_served(std::string(kUnableToFindConfig));
    }
    co_return not_served(std::move(prepared.error().message));
  }
  co_return ManagedConfigMatch{std::move(interface_name), std::move(*prepared)};
}

// Loads the environment's configurations from the database at each call, without looking into the
// route lookup's cache, and brings the MCP registry for the same key up to date on the way.
boost::asio::awaitable<std::expected<ConfigList, postgres::LookupFailure>> load_environment_configs(
    std::string organization, std::string environment) {
  auto column = environment_column(environment);
  if (!column) co_return std::unexpected(postgres::LookupFailure::not_served(unsupported_environment(environment)));
  auto resolving = resolve_organization(organization);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // A path that names no organization has nothing deployed.
  if (!*resolved) co_return ConfigList{};
  organization = std::move(**resolved);
  auto pool = organization_pool(organization);
  if (!pool) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  auto org = org_condition("c", organization);
  auto query = postgres::pg_query_json_typed(*pool, environment_sql(*column, org),
                                             {boost::json::value(org.parameter)});
  auto rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(postgres::LookupFailure::of_database(std::move(rows.error())));
  auto fetch = fetch_deployed_modules(organization, environment);
  auto modules = co_await std::move(fetch);
  if (!modules) {
    CORVANE_WARN(target, "fetch deployed modules failed; loading configs without module resolution",
                 {"org", organization}, {"error", modules.error()});
    // As in the route lookup, failing to get the modules costs their resolution and not the whole
    // load.
    modules = loading::JsonModuleMap{};
  }
  // In the order every route, WebSocket and MQTT lookup takes, so that what the MCP endpoint
  // lists is what its calls run.
  ConfigList configs =
      in_rule_order(load_managed_configs(*rows, *modules, environment, RowReports::Environment));
  // Only a registry with servers is kept: one without is what a missing entry means, and an
  // identifier that names nothing must not take a place of the cache.
  auto registry = mcp::build_mcp_servers(configs);
  const std::string key = cache_key(organization, environment);
  if (registry.servers.empty()) {
    // Removes what an earlier deployment may have left, so that servers no longer deployed are not
    // listed from the cache.
    mcp_registry_cache().invalidate(key);
  } else {
    auto kept = std::make_shared<const mcp::McpServerRegistry>(std::move(registry));
    mcp_registry_cache().insert(key, std::move(kept));
  }
  co_return configs;
}

}  // namespace corvane::managed_api
