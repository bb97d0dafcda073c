/*
 * Finds the configuration that serves a WebSocket interface. A managed lookup goes through the
 * cache; on a miss the organization's enabled configurations are read from the control-plane
 * database, one is chosen, prepared and turned into JSON for the cache. Each managed result is
 * then rebuilt from that JSON and its execution plan compiled. An unmanaged lookup asks the
 * process's own config registry and touches neither cache nor database. Managed failures travel
 * back as LookupFailure values, so the caller can report them.
 */
#include "websocket/org_config.hpp"

#include <chrono>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cache/get_or_fetch.hpp"
#include "config/types/config_tests.hpp"
#include "config/types/integration_config.hpp"
#include "core/owner.hpp"
#include "loading/config_registry.hpp"
#include "loading/interface_lookup.hpp"
#include "plan/exec_plan.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "runners/stored_config.hpp"
#include "websocket/log_targets.hpp"

namespace corvane::websocket {

namespace {

// The lifetime given to the cache for managed configurations; local lookups do not use it.
constexpr std::chrono::seconds kConfigLifetime{5};

bool has_ws_interface(const config::IntegrationConfig& config, std::string_view name) {
  auto found = config.interfaces.find(std::string(name));
  // A null entry under the name counts as absent, as does an interface without a ws part.
  return found != config.interfaces.end() && found->second && found->second->ws.has_value();
}

// The environment names are the two column names; nothing else can reach the statement.
std::string config_statement(std::string_view environment) {
  // A column name cannot be bound as a parameter, so it is spliced into the text. The check for
  // "production" and "staging" in load_ws_org_config has to stay ahead of every call that leads
  // here.
  std::string env(environment);
  return "SELECT c.organization_uuid AS organization_uuid, c.uuid AS config_uuid, r.config_json\n"
         "         FROM cx_configurations c\n"
         "         INNER JOIN cx_configuration_revisions r ON c." + env + " = r.uuid\n"
         "         WHERE c.enabled = true\n"
         "           AND c.organization_uuid = $1::uuid\n"
         "           AND c." + env + " IS NOT NULL";
}

std::expected<boost::json::value, std::string> config_json_value(
    const config::IntegrationConfig& config) {
  // The serializer writes text, while the cache entry is built from JSON values, hence the parse
  // of what was just written.
  std::string text;
  config::serialize_integration_config_to_json(config, text);
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return std::unexpected("Failed to serialize config: " + ec.message());
  return value;
}

}  // namespace

// Gives nothing for a row that lacks a column, has an id that is no UUID string, or holds a
// document that cannot be read. It reports no reason, and the caller passes over such a row.
std::optional<config::IntegrationConfig> config_from_row(const boost::json::value& row) {
  const auto* object = row.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* document = object->if_contains("config_json");
  const auto* config_id = object->if_contains("config_uuid");
  const auto* org_id = object->if_contains("organization_uuid");
  if (document == nullptr || config_id == nullptr || org_id == nullptr) return std::nullopt;
  if (!config_id->is_string() || !org_id->is_string()) return std::nullopt;
  auto config_uuid = parse_uuid(config_id->get_string());
  auto org_uuid = parse_uuid(org_id->get_string());
  if (!config_uuid || !org_uuid) return std::nullopt;
  auto read = config::deserialize_integration_config_from_value(*document);
  if (!read) return std::nullopt;
  // The row's ids replace whatever the document says about itself, so the configuration is known
  // by the ids it is stored under.
  read->cx_uuid = to_string(*config_uuid);
  read->cx_org_uuid = to_string(*org_uuid);
  return std::move(*read);
}

boost::asio::awaitable<std::expected<config::IntegrationConfig, LookupFailure>> fetch_ws_org_config(
    Uuid organization, std::string environment, std::string interface_name) {
  // Wraps a plain text as a failure of the not_served kind; missing pool and database errors keep
  // kinds of their own.
  const auto not_served = [](std::string text) {
    return std::unexpected(LookupFailure::not_served(std::move(text)));
  };
  const auto* node_pool = postgres::control_plane_pool();
  if (node_pool == nullptr) co_return std::unexpected(LookupFailure::pool_missing());
  // The organization's lookup takes its connection within the organization's share.
  const auto pool = node_pool->for_owner(Owner::organization(organization));
  std::vector<boost::json::value> params{boost::json::value(to_string(organization))};
  auto query =
      postgres::pg_query_json_typed(pool, config_statement(environment), std::move(params));
  auto rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(LookupFailure::of_database(std::move(rows.error())));
  // Of the organization's configurations holding the interface, the first by name (then by
  // configuration id), by the rule of a self-hosted node's lookup.
  std::vector<loading::InterfaceLookup::Keyed> held;
  for (const auto& row : *rows) {
    auto config = config_from_row(row);
    // An unreadable row is skipped rather than failing the lookup, so one bad configuration does
    // not stop the organization's others from serving.
    if (!config || !has_ws_interface(*config, interface_name)) continue;
    auto store = std::make_shared<loading::ConfigStore>();
    // The key has to be copied out here, because the next line moves the configuration away.
    std::string key = config->cx_uuid.value_or("");
    store->config = std::make_shared<const config::IntegrationConfig>(std::move(*config));
    held.emplace_back(std::move(key), std::move(store));
  }
  const loading::InterfaceLookup lookup(std::move(held));
  const auto* found = lookup.find(loading::Trigger::WebSocket, interface_name);
  if (found == nullptr) {
    co_return not_served("no WS interface '" + interface_name + "' found for org");
  }
  auto chosen = found->config();
  auto preparing = runners::prepare_stored_config(std::move(chosen), std::move(environment));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    using Step = runners::StoredConfigError::Step;
    auto& failure = prepared.error();
    // A control-plane failure is passed on as it came; the other failures become not_served texts
    // chosen by the step that failed.
    if (failure.control_plane) co_return std::unexpected(std::move(*failure.control_plane));
    switch (failure.step) {
      case Step::Serialise:
        co_return not_served("Failed to serialize config: " + failure.message);
      case Step::Interpolate:
        // This message goes out without a prefix, unlike those of the other steps.
        co_return not_served(std::move(failure.message));
      case Step::Read:
      // Read and Reread leave the switch and share the parse text below it.
      case Step::Reread:
        break;
    }
    co_return not_served("Failed to parse config: " + failure.message);
  }
  // Copies the configuration out of the prepared result, so the caller gets a value of its own.
  co_return **prepared;
}

boost::asio::awaitable<std::expected<WsRoute, LookupFailure>> load_ws_org_config(
    std::string organization, std::string environment, std::string interface_name) {
  const auto not_served = [](std::string text) {
    return std::unexpected(LookupFailure::not_served(std::move(text)));
  };
  // Checked before the cache key and the statement are built, since the environment becomes part
  // of both.
  if (environment != "production" && environment != "staging") {
    co_return not_served("unsupported environment: " + environment);
  }
  auto org = parse_uuid(organization);
  if (!org) co_return not_served(std::move(org.error()));
  auto store = cache::global_cache();
  if (!store) co_return not_served(std::string(cache::cache_error_text(store.error())));
  // Environment and interface are both in the key: staging and production hold different
  // revisions, and two interfaces of one organization may be served by different configurations.
  // An interface "chat" in staging ends the key with ":staging:chat".
  std::string key = "ws_cfg:" + organization + ":" + environment + ":" + interface_name;
  // The cache keeps the configuration's JSON form, beside the notes of its tests that the form
  // does not hold (their failure texts name the markers of the values the loading put in); a
  // fetched one goes through it too, so hits and misses give the same configuration.
  auto fetch = [org = *org, environment, interface_name]()
      -> boost::asio::awaitable<std::expected<boost::json::value, LookupFailure>> {
    // The coroutine reads these names from the closure, not from copies in its own frame, so the
    // closure must live until the fetch has finished. That is why it is moved into the cache call
    // and captures everything by value.
    auto fetching = fetch_ws_org_config(org, environment, interface_name);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    auto form = config_json_value(*fetched);
    if (!form) co_return std::unexpected(LookupFailure::not_served(std::move(form.error())));
    co_return boost::json::object{{"config", std::move(*form)},
                                  {"notes", config::test_notes_json(*fetched)}};
  };
  auto cached = cache::get_or_fetch_in<boost::json::value>(**store, *org, std::move(key),
                                                            kConfigLifetime, std::move(fetch));
  auto value = co_await std::move(cached);
  if (!value) co_return std::unexpected(std::move(value.error()));
  const auto* kept = value->if_object();
  const auto* form = kept ? kept->if_contains("config") : nullptr;
  // An entry that is no object, or has no "config" member, is reported as a parse failure.
  if (form == nullptr) co_return not_served("Failed to parse config: no configuration");
  auto read = config::deserialize_integration_config_from_value(*form);
  if (!read) co_return not_served("Failed to parse config: " + read.error());
  // Notes are put back after the configuration is read, as they are applied to that object. An
  // entry without them is still used.
  if (const auto* notes = kept->if_contains("notes")) config::take_test_notes(*read, *notes);
  // The plan is compiled on cache hits too, since the JSON form is read into a new object each
  // time. It has to happen before the configuration becomes const in the route.
  plan::compile_exec_plan(read->interfaces);
  co_return WsRoute{interface_name,
                    std::make_shared<const config::IntegrationConfig>(std::move(*read))};
}

std::optional<WsRoute> find_local_ws_config(std::string_view interface_name) {
  const auto lookup = loading::config_registry().lookup();
  const auto* held = lookup->find(loading::Trigger::WebSocket, interface_name);
  if (held == nullptr) return std::nullopt;
  // The route takes the name of the entry found, whereas the managed path returns the name it was
  // asked for.
  return WsRoute{held->name, held->config()};
}

boost::asio::awaitable<std::expected<WsRoute, LookupFailure>> resolve_ws_route(
    std::string organization, std::string environment, std::string interface_name, bool managed) {
  // A managed lookup never falls back to the local registry: its failure is returned even if a
  // local interface has that name.
  if (managed) {
    auto loading = load_ws_org_config(std::move(organization), std::move(environment),
                                      std::move(interface_name));
    co_return co_await std::move(loading);
  }
  // Organization and environment play no part here; the interface name alone selects.
  if (auto found = find_local_ws_config(interface_name)) co_return std::move(*found);
  co_return std::unexpected(
      LookupFailure::not_served("no WS interface '" + interface_name + "' found"));
}

}  // namespace corvane::websocket
