#include "managed_api/pollers.hpp"

#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "config/types/integration_config.hpp"
#include "core/env_settings.hpp"
#include "core/log.hpp"
#include "managed_api/config_lookup.hpp"
#include "managed_api/control_plane.hpp"
#include "managed_api/settings.hpp"
#include "mcp/servers.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::managed_api {
namespace {

constexpr std::string_view target = "corvane_managed_api::pollers";
namespace bj = boost::json;

std::optional<std::string> text_of(const bj::object& row, std::string_view name) {
  const auto* value = row.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The watermark probe: the text of the first row's `watermark` ("" for none or null), or none
// when the probe failed (logged with `failure`).
boost::asio::awaitable<std::optional<std::string>> probe(const postgres::PgPool& pool,
                                                         std::string sql,
                                                         std::string_view failure) {
  auto op = postgres::pg_query_json(pool, std::move(sql), {});
  auto rows = co_await std::move(op);
  if (!rows) {
    CORVANE_WARN(target, failure, {"error", rows.error()});
    co_return std::nullopt;
  }
  if (rows->empty() || !rows->front().is_object()) co_return std::string();
  co_return text_of(rows->front().get_object(), "watermark").value_or(std::string());
}

void invalidate_both(std::set<std::string>& keys, const std::string& organization) {
  keys.insert(organization + ":staging");
  keys.insert(organization + ":production");
}

template <class F>
boost::asio::awaitable<void> tick_forever(std::chrono::seconds interval, F cycle) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto op = cycle();
    co_await std::move(op);
    // A tick that fell due during the cycle fires at once; none is dropped.
    next += interval;
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::chrono::seconds poll_interval(const char* value) {
  if (value == nullptr) return std::chrono::seconds(2);
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::chrono::seconds(2);
  auto number = env::parse_plain_u64(text);
  if (!number || *number == 0) return std::chrono::seconds(2);
  // Far beyond any sensible interval; kept within the clock's range.
  if (*number > 3'153'600'000ull) return std::chrono::seconds(3'153'600'000ll);
  return std::chrono::seconds(static_cast<std::int64_t>(*number));
}

boost::asio::awaitable<void> config_poll_cycle(ConfigPollerState& state) {
  auto pool = control_plane_pool();
  if (!pool) co_return;
  auto probing = probe(*pool, "SELECT max(updated_at)::text AS watermark FROM cx_configurations",
                       "managed config watermark probe failed");
  std::optional<std::string> current = co_await std::move(probing);
  if (state.snapshot_taken && current && state.last_watermark && *current == *state.last_watermark) {
    co_return;
  }
  state.last_watermark = current;
  auto op = postgres::pg_query_json(
      *pool, "SELECT organization_uuid, uuid, staging, production FROM cx_configurations WHERE enabled = true",
      {});
  auto rows = co_await std::move(op);
  if (!rows) {
    CORVANE_WARN(target, "managed config invalidation poll failed", {"error", rows.error()});
    state.last_watermark.reset();
    co_return;
  }
  std::map<std::string, ConfigDeployment> fresh;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto& object = row.get_object();
    auto uuid = text_of(object, "uuid");
    auto organization = text_of(object, "organization_uuid");
    if (!uuid || !organization) continue;
    fresh[*uuid] = ConfigDeployment{std::move(*organization), text_of(object, "staging"),
                                    text_of(object, "production")};
  }
  auto prewarm = prewarm_mcp_identities(state.registry_keys);
  co_await std::move(prewarm);
  if (!state.snapshot_taken) {
    state.snapshot = std::move(fresh);
    state.snapshot_taken = true;
    co_return;
  }
  std::set<std::string> keys;
  for (const auto& [uuid, deployment] : fresh) {
    auto old = state.snapshot.find(uuid);
    if (old == state.snapshot.end()) {
      invalidate_both(keys, deployment.organization_uuid);
      continue;
    }
    if (old->second.staging != deployment.staging) {
      keys.insert(deployment.organization_uuid + ":staging");
    }
    if (old->second.production != deployment.production) {
      keys.insert(deployment.organization_uuid + ":production");
    }
  }
  for (const auto& [uuid, deployment] : state.snapshot) {
    if (!fresh.contains(uuid)) invalidate_both(keys, deployment.organization_uuid);
  }
  for (const auto& key : keys) managed_config_cache().invalidate(key);
  state.snapshot = std::move(fresh);
}

boost::asio::awaitable<void> module_poll_cycle(ModulePollerState& state) {
  auto pool = control_plane_pool();
  if (!pool) co_return;
  auto probing = probe(*pool, "SELECT max(updated_at)::text AS watermark FROM cx_modules",
                       "managed module watermark probe failed (cx_modules.updated_at missing?)");
  std::optional<std::string> current = co_await std::move(probing);
  if (state.snapshot_taken && current && state.last_watermark && *current == *state.last_watermark) {
    co_return;
  }
  state.last_watermark = current;
  auto op = postgres::pg_query_json(
      *pool,
      "SELECT organization_uuid, max(updated_at)::text AS wm FROM cx_modules GROUP BY organization_uuid",
      {});
  auto rows = co_await std::move(op);
  if (!rows) {
    CORVANE_WARN(target, "managed module invalidation poll failed", {"error", rows.error()});
    state.last_watermark.reset();
    co_return;
  }
  std::map<std::string, std::string> fresh;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto organization = text_of(row.get_object(), "organization_uuid");
    auto watermark = text_of(row.get_object(), "wm");
    if (organization && watermark) fresh[*organization] = std::move(*watermark);
  }
  if (!state.snapshot_taken) {
    state.snapshot = std::move(fresh);
    state.snapshot_taken = true;
    co_return;
  }
  std::set<std::string> changed;
  for (const auto& [organization, watermark] : fresh) {
    auto old = state.snapshot.find(organization);
    if (old == state.snapshot.end() || old->second != watermark) changed.insert(organization);
  }
  for (const auto& [organization, watermark] : state.snapshot) {
    if (!fresh.contains(organization)) changed.insert(organization);
  }
  for (const auto& organization : changed) {
    managed_config_cache().invalidate(organization + ":staging");
    managed_config_cache().invalidate(organization + ":production");
  }
  state.snapshot = std::move(fresh);
}

boost::asio::awaitable<void> prewarm_mcp_identities(std::set<std::string>& registry_keys) {
  std::set<std::string> written;
  auto pool = control_plane_pool();
  for (std::string_view environment : {std::string_view("production"), std::string_view("staging")}) {
    if (!pool) break;
    std::string sql =
        "SELECT c.organization_uuid AS org, r.config_json->>'name' AS config_name, "
        "r.config_json->'mcp_servers' AS mcp_servers FROM cx_configurations c INNER JOIN "
        "cx_configuration_revisions r ON c." + std::string(environment) +
        " = r.uuid WHERE c.enabled = true AND c." + std::string(environment) +
        " IS NOT NULL AND jsonb_exists(r.config_json::jsonb, 'mcp_servers')";
    auto op = postgres::pg_query_json(*pool, std::move(sql), {});
    auto rows = co_await std::move(op);
    if (!rows) {
      CORVANE_WARN(target, "mcp identity prewarm query failed", {"error", rows.error()},
                   {"environment", environment});
      continue;
    }
    // Per organization, in row order: configurations carrying only their name and servers.
    std::map<std::string, ConfigList> organizations;
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      const auto& object = row.get_object();
      auto organization = text_of(object, "org");
      auto name = text_of(object, "config_name");
      const auto* servers = object.if_contains("mcp_servers");
      if (!organization || !name || servers == nullptr) continue;
      config::NameMap<config::McpServer> declared;
      std::string error;
      if (!servers->is_object()) {
        error = "invalid type: expected a map";
      } else {
        config::JsonValueDeserializer reader(*servers);
        if (auto st = config::read_value(reader, declared); !st) error = st.error().message;
      }
      if (!error.empty()) {
        CORVANE_WARN(target, "mcp: unparseable mcp_servers block; skipping in identity prewarm",
                     {"org", *organization}, {"config", *name}, {"error", error});
        continue;
      }
      auto config = std::make_shared<config::IntegrationConfig>();
      config->name = std::move(*name);
      config->mcp_servers = std::move(declared);
      organizations[*organization].push_back(std::move(config));
    }
    for (const auto& [organization, configs] : organizations) {
      std::string key = cache_key(organization, environment);
      mcp_registry_cache().insert(
          key, std::make_shared<const mcp::McpServerRegistry>(mcp::build_mcp_servers(configs)));
      written.insert(std::move(key));
    }
  }
  for (const auto& key : registry_keys) {
    if (!written.contains(key)) {
      mcp_registry_cache().insert(key, std::make_shared<const mcp::McpServerRegistry>());
    }
  }
  registry_keys = std::move(written);
}

boost::asio::awaitable<void> poll_config_invalidations() {
  auto state = std::make_shared<ConfigPollerState>();
  auto op = tick_forever(managed_settings().config_poll,
                         [state] { return config_poll_cycle(*state); });
  co_await std::move(op);
}

boost::asio::awaitable<void> poll_module_invalidations() {
  auto state = std::make_shared<ModulePollerState>();
  auto op = tick_forever(managed_settings().module_poll,
                         [state] { return module_poll_cycle(*state); });
  co_await std::move(op);
}

}  // namespace corvane::managed_api
