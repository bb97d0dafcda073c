/*
 * Finds the stored configuration that serves an MQTT trigger and turns it into a subscription
 * target in two stages. The first queries the control plane and picks one row, passed on as JSON
 * text; the second, prepare_row, parses that text and prepares the configuration to run.
 * load_mqtt_org_config runs both directly, while cached_mqtt_org_config puts the cache around the
 * first stage only, so preparation runs on each call. Failures travel as LookupFailure, which
 * keeps "not served" apart from trouble in the control plane.
 */
#include "mqtt/managed_lookup.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "config/types/integration_config.hpp"
#include "config/types/run_tenancy.hpp"
#include "core/log.hpp"
#include "core/organization_owner.hpp"
#include "core/uuid.hpp"
#include "loading/interface_lookup.hpp"
#include "mqtt/cache_seam.hpp"
#include "mqtt/log_targets.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"
#include "postgres/store_failure.hpp"
#include "runners/stored_config.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::mqtt {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kLookupTtl = std::chrono::seconds(5);

// Returns the id in the form to_string gives it, or nothing when the member is absent, not a
// string or not a UUID; callers treat these three cases alike.
std::optional<std::string> uuid_member(const json::object& row, std::string_view name) {
  const auto* v = row.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto parsed = parse_uuid(v->as_string());
  if (!parsed) return std::nullopt;
  return to_string(*parsed);
}

// A row whose configuration holds the interface with the trigger: its ids and its document.
struct Candidate {
  // Used purely as an identity to recognise the lookup's answer; the store itself is owned by the
  // shared pointer handed to the lookup.
  const loading::ConfigStore* store;
  std::string config_uuid;
  std::string organization_uuid;
  // Points into the rows array, which must outlive the candidate.
  const json::value* config_json;
};

// Of the rows' configurations holding the interface with exactly that trigger, the first by
// name (then by configuration id), by the rule of a self-hosted node's lookup; as the matching
// row's JSON text. A document that does not read is logged and dropped.
std::expected<std::string, postgres::LookupFailure> first_matching_row(const json::array& rows,
                                                           const std::string& environment,
                                                           const std::string& interface_name,
                                                           const std::string& trigger_name) {
  std::vector<loading::InterfaceLookup::Keyed> held;
  std::vector<Candidate> candidates;
  for (const auto& value : rows) {
    if (!value.is_object()) continue;
    const auto& row = value.as_object();
    const auto* config_json = row.if_contains("config_json");
    if (config_json == nullptr) continue;
    auto config_uuid = uuid_member(row, "config_uuid");
    auto org_uuid = uuid_member(row, "organization_uuid");
    if (!config_uuid || !org_uuid) continue;
    // One unreadable document costs just its own row; the loop goes on, so the organization's
    // other configurations can still match.
    auto read = config::deserialize_integration_config_from_value(*config_json);
    if (!read) {
      CORVANE_ERROR(kUtilsTarget,
                    "managed config failed to deserialize; dropping it — every trigger in this "
                    "config will return \"Unable to find config\" until fixed",
                    {"config_uuid", *config_uuid}, {"organization_uuid", *org_uuid},
                    {"environment", environment}, {"error", read.error()});
      continue;
    }
    auto it = read->interfaces.find(interface_name);
    // The trigger is compared before the lookup is built, so a configuration that has the
    // interface under another trigger cannot win by name and hide the one that matches.
    if (it == read->interfaces.end() || !it->second || it->second->mqtt != trigger_name) continue;
    auto store = std::make_shared<loading::ConfigStore>();
    store->config = std::make_shared<const config::IntegrationConfig>(std::move(*read));
    // Must come before the next line, which moves both the id and the store away.
    candidates.push_back(Candidate{store.get(), *config_uuid, *org_uuid, config_json});
    held.emplace_back(std::move(*config_uuid), std::move(store));
  }
  // Kept in a local because found points at an entry whose store is compared below.
  const loading::InterfaceLookup lookup(std::move(held));
  const auto* found = lookup.find(loading::Trigger::Mqtt, interface_name);
  for (const auto& candidate : candidates) {
    // When nothing was found, each candidate is skipped and the function ends in the not-served
    // result, as it does for an empty rows array.
    if (found == nullptr || candidate.store != found->store.get()) continue;
    json::object match;
    match["config_uuid"] = candidate.config_uuid;
    match["organization_uuid"] = candidate.organization_uuid;
    // Copies the document as stored, not the deserialized form, because prepare_row hands the raw
    // JSON to prepare_stored_config.
    match["config_json"] = *candidate.config_json;
    return json::serialize(match);
  }
  return std::unexpected(postgres::LookupFailure::not_served("Unable to find config"));
}

}  // namespace

asio::awaitable<std::expected<std::string, postgres::LookupFailure>> find_mqtt_org_config_row(
    std::string organization, std::string environment, std::string interface_name,
    std::string trigger_name) {
  // A column name cannot be a bound parameter, so the environment has to be one of these two
  // literals before it is joined into the SQL below.
  if (environment != "production" && environment != "staging") {
    co_return std::unexpected(
        postgres::LookupFailure::not_served("unsupported environment: " + environment));
  }
  const auto* node_pool = postgres::control_plane_pool();
  if (node_pool == nullptr) co_return std::unexpected(postgres::LookupFailure::pool_missing());
  // The organization's lookup takes its connection within the organization's share.
  const auto pool = node_pool->for_owner(organization_owner(organization));
  // Only the environment's column name, checked above, enters the statement text.
  const std::string& column = environment;
  std::string condition;
  std::vector<json::value> params;
  // The organization may be given as a UUID or as its custom path. Either way the value is bound
  // as $1. An unknown path makes the subquery NULL, which equals nothing, so the query returns no
  // rows and the caller gets "Unable to find config".
  if (auto org = parse_uuid(organization)) {
    condition = "c.organization_uuid = $1::uuid";
    params.emplace_back(to_string(*org));
  } else {
    condition = "c.organization_uuid = (SELECT uuid FROM cx_organization WHERE custom_path = $1)";
    params.emplace_back(organization);
  }
  // The environment's column holds the id of the revision in use there. For "staging" the join
  // reads ON c.staging = r.uuid, and a configuration without a staging revision drops out.
  std::string sql =
      "SELECT c.organization_uuid AS organization_uuid, c.uuid AS config_uuid, r.uuid AS "
      "rev_uuid, c.role_uuid, r.config_json FROM cx_configurations c JOIN "
      "cx_configuration_revisions r ON c." +
      column + " = r.uuid WHERE c.enabled = true AND " + condition + " AND c." + column +
      " IS NOT NULL";
  auto query = postgres::pg_query_json_typed(pool, std::move(sql), std::move(params));
  auto rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(postgres::LookupFailure::of_database(std::move(rows.error())));
  co_return first_matching_row(*rows, environment, interface_name, trigger_name);
}

namespace {

// Takes text because the row may come from the cache. It checks the members again and gives the
// same "Unable to find config" for malformed text as for a missing row.
asio::awaitable<std::expected<mqtt_proxy::SubscriptionTarget, postgres::LookupFailure>> prepare_row(
    std::string row_text, std::string environment, std::string interface_name) {
  const auto unable = [] {
    return std::unexpected(postgres::LookupFailure::not_served("Unable to find config"));
  };
  boost::system::error_code ec;
  auto row = json::parse(row_text, ec);
  if (ec || !row.is_object()) co_return unable();
  const auto& object = row.as_object();
  const auto* config_json = object.if_contains("config_json");
  auto config_uuid = uuid_member(object, "config_uuid");
  auto org_uuid = uuid_member(object, "organization_uuid");
  if (config_json == nullptr || !config_uuid || !org_uuid) co_return unable();
  auto organization = parse_uuid(*org_uuid);
  auto configuration = parse_uuid(*config_uuid);
  if (!organization || !configuration) co_return unable();
  const config::RunTenancy tenancy{*organization, *configuration};
  auto preparing = runners::prepare_stored_config(*config_json, tenancy, std::move(environment));
  auto prepared = co_await std::move(preparing);
  // Tested before the general case so that a control-plane failure reaches the caller unchanged;
  // the other preparation errors become not served, with their message.
  if (!prepared && prepared.error().control_plane) {
    co_return std::unexpected(std::move(*prepared.error().control_plane));
  }
  if (!prepared) co_return std::unexpected(postgres::LookupFailure::not_served(prepared.error().message));
  co_return mqtt_proxy::SubscriptionTarget{std::move(interface_name), std::move(*prepared)};
}

}  // namespace

asio::awaitable<std::expected<mqtt_proxy::SubscriptionTarget, postgres::LookupFailure>>
load_mqtt_org_config(
    std::string organization, std::string environment, std::string interface_name,
    std::string /*topic*/, std::string trigger_name) {
  // environment and interface_name are copied here because prepare_row needs them afterwards; the
  // other two are finished with and moved.
  auto finding = find_mqtt_org_config_row(std::move(organization), environment, interface_name,
                                          std::move(trigger_name));
  auto row = co_await std::move(finding);
  if (!row) co_return std::unexpected(row.error());
  auto preparing = prepare_row(std::move(*row), std::move(environment), std::move(interface_name));
  co_return co_await std::move(preparing);
}

asio::awaitable<std::expected<mqtt_proxy::SubscriptionTarget, postgres::LookupFailure>>
cached_mqtt_org_config(std::string organization, std::string environment,
                       std::string interface_name, std::string /*topic*/,
                       std::string trigger_name) {
  // Unlike the uncached path, this one accepts just a UUID: a custom path ends here as not served,
  // before the cache is asked.
  auto org = parse_uuid(organization);
  if (!org) co_return std::unexpected(postgres::LookupFailure::not_served(org.error()));
  // Built from the arguments as passed, for example "<organization>:staging:orders:incoming", so
  // the trigger is part of the entry's identity and two triggers on one interface do not share a
  // row.
  std::string key = organization + ":" + environment + ":" + interface_name + ":" + trigger_name;
  // The cache's seam carries texts: the lookup's failure travels beside it, as it was.
  auto failed = std::make_shared<std::optional<postgres::LookupFailure>>();
  // Captures copies, since the fetch is moved into the cache call and this function later moves
  // its own strings away. The shared pointer lets both sides reach the same failure slot.
  CacheFetch fetch = [organization, environment, interface_name, trigger_name,
                      failed]() -> asio::awaitable<std::expected<std::string, std::string>> {
    auto finding = find_mqtt_org_config_row(organization, environment, interface_name, trigger_name);
    auto found = co_await std::move(finding);
    if (found) co_return std::move(*found);
    // The text is copied out first, because the next statement moves the whole error into the
    // shared slot.
    std::string text = found.error().text;
    *failed = std::move(found.error());
    co_return std::unexpected(std::move(text));
  };
  auto cached = get_or_fetch_cached(organization, std::move(key), kLookupTtl, std::move(fetch));
  auto row = co_await std::move(cached);
  // The slot is filled only when this call's own fetch ran and failed. An error without it has
  // nothing but its text, so it is wrapped as not served.
  if (!row && *failed) co_return std::unexpected(std::move(**failed));
  if (!row) co_return std::unexpected(postgres::LookupFailure::not_served(std::move(row.error())));
  auto preparing = prepare_row(std::move(*row), std::move(environment), std::move(interface_name));
  co_return co_await std::move(preparing);
}

}  // namespace corvane::mqtt
