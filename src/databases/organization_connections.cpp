#include "databases/organization_connections.hpp"

#include "config/types/action.hpp"
#include "config/types/global_config.hpp"
#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "core/run_mode.hpp"
#include "databases/conn_text.hpp"
#include "databases/connect_limit.hpp"
#include "databases/drivers.hpp"
#include "databases/registry.hpp"

namespace corvane::databases {

namespace {

constexpr std::string_view kTarget = "corvane_databases";

void touch(const SharedConnection& connection) {
  if (connection && connection->last_used) connection->last_used->store(epoch_seconds_now());
}

}  // namespace

OrganizationConnections::Shard& OrganizationConnections::shard_of(const std::string& org_uuid) {
  return shards_[std::hash<std::string>{}(org_uuid) % kShards];
}

SharedConnection OrganizationConnections::find(const std::string& org_uuid,
                                               const DatabaseKey& key) {
  std::shared_ptr<Organization> organization;
  {
    auto& shard = shard_of(org_uuid);
    std::lock_guard lock(shard.mutex);
    auto it = shard.organizations.find(org_uuid);
    if (it == shard.organizations.end()) return nullptr;
    organization = it->second;
  }
  std::lock_guard lock(organization->mutex);
  auto it = organization->connections.find(key);
  if (it == organization->connections.end()) return nullptr;
  touch(it->second);
  return it->second;
}

SharedConnection OrganizationConnections::publish(const std::string& org_uuid, DatabaseKey key,
                                                  SharedConnection connection) {
  auto& shard = shard_of(org_uuid);
  // The organization's bucket is held until the publication ends, which orders the
  // publications of one organization.
  std::lock_guard shard_lock(shard.mutex);
  auto [it, created] = shard.organizations.try_emplace(org_uuid);
  if (created) {
    CORVANE_DEBUG(kTarget, "Creating new organization map",
                  {"org_uuid", std::string_view(org_uuid)});
    it->second = std::make_shared<Organization>();
    organizations_.fetch_add(1);
  }
  Organization& organization = *it->second;
  std::unique_lock lock(organization.mutex);
  auto [slot, inserted] = organization.connections.try_emplace(key, connection);
  if (inserted) {
    const std::size_t count = organization.connections.size();
    lock.unlock();
    CORVANE_DEBUG(kTarget, "Successfully inserted new connection",
                  {"org_uuid", std::string_view(org_uuid)}, {"new_connection_count", count},
                  {"total_orgs", organization_count()});
    return connection;
  }
  CORVANE_WARN(kTarget, "Concurrent insertion detected, using existing connection",
               {"org_uuid", std::string_view(org_uuid)});
  auto again = organization.connections.find(key);
  if (again == organization.connections.end()) return nullptr;
  touch(again->second);
  return again->second;
}

std::size_t OrganizationConnections::organization_count() const { return organizations_.load(); }

std::vector<std::pair<std::string, std::vector<std::pair<DatabaseKey, SharedConnection>>>>
OrganizationConnections::snapshot() const {
  std::vector<std::pair<std::string, std::vector<std::pair<DatabaseKey, SharedConnection>>>> out;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [org, organization] : shard.organizations) {
      std::lock_guard org_lock(organization->mutex);
      out.emplace_back(org,
                       std::vector<std::pair<DatabaseKey, SharedConnection>>(
                           organization->connections.begin(), organization->connections.end()));
    }
  }
  return out;
}

std::vector<std::string> OrganizationConnections::organization_ids() const {
  std::vector<std::string> out;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& entry : shard.organizations) out.push_back(entry.first);
  }
  return out;
}

bool OrganizationConnections::with_organization(const std::string& org_uuid,
                                                const std::function<bool(ConnectionMap&)>& step) {
  auto& shard = shard_of(org_uuid);
  std::lock_guard lock(shard.mutex);
  auto it = shard.organizations.find(org_uuid);
  if (it == shard.organizations.end()) return false;
  bool remove = false;
  {
    std::lock_guard org_lock(it->second->mutex);
    remove = step(it->second->connections);
  }
  if (remove) {
    shard.organizations.erase(it);
    organizations_.fetch_sub(1);
  }
  return true;
}

std::size_t OrganizationConnections::prune(
    const std::function<bool(const std::string&, const DatabaseKey&, const DatabaseConnection&)>&
        expired) {
  std::size_t removed = 0;
  for (const auto& org : organization_ids()) {
    std::vector<SharedConnection> closing;  // closed after the locks are released
    with_organization(org, [&](ConnectionMap& connections) {
      for (auto c = connections.begin(); c != connections.end();) {
        if (expired(org, c->first, *c->second)) {
          closing.push_back(std::move(c->second));
          c = connections.erase(c);
          ++removed;
        } else {
          ++c;
        }
      }
      return connections.empty();
    });
  }
  return removed;
}

OrganizationConnections& organization_connections() {
  static auto* map = new OrganizationConnections();
  return *map;
}

boost::asio::awaitable<std::expected<SharedConnection, std::string>> connect_organization_database(
    std::string org_uuid, std::string name, config::Database database, RunMode mode,
    OrganizationConnections& map, std::optional<std::chrono::milliseconds> connect_limit) {
  if (auto unresolved = unresolved_connection_setting(name, database)) {
    co_return std::unexpected(std::move(*unresolved));
  }
  DatabaseKey key = database_key(std::move(name), database);
  if (auto found = map.find(org_uuid, key)) co_return found;
  if (!database.driver) co_return std::unexpected(std::string("unable to establish connection"));
  const DriverRow* driver = find_driver(*database.driver);
  if (!driver) co_return std::unexpected("unsupported driver '" + *database.driver + "'");
  // A document database refuses an entry without its text before any attempt to connect.
  auto text = organization_conn_text(driver->name, database);
  if (driver->name == "mongodb" && !text && !database.host) {
    co_return std::unexpected(std::string("unable to build db connection string"));
  }
  auto building = driver->build(database, mode, connect_limit);
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (!text) co_return std::unexpected(std::string("unable to build db connection string"));
  auto connection = std::make_shared<DatabaseConnection>(
      DatabaseConnection{std::string(driver->name), std::move(*text), org_uuid, std::move(*built),
                         std::make_shared<std::atomic<std::uint64_t>>(epoch_seconds_now())});
  auto published = map.publish(org_uuid, std::move(key), std::move(connection));
  if (!published) co_return std::unexpected(std::string("Connection disappeared during insertion"));
  co_return published;
}

boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> resolve_named_database(
    std::string organization, const std::string& name,
    const config::IntegrationConfig& configuration, RunMode mode) {
  // A name the configuration cannot hold: it has no list of databases to look it up in.
  if (!configuration.global || !configuration.global->databases)
    co_return std::unexpected(undeclared_database(configuration, name));
  const auto& databases = *configuration.global->databases;
  auto entry = databases.find(name);
  if (entry == databases.end())
    co_return std::unexpected("unable to find database connection: " + name);
  if (is_self_hosted(mode)) {
    auto getting = get_or_connect_database(name, configuration, mode);
    co_return co_await std::move(getting);
  }
  if (is_managed_run_mode(mode)) {
    auto connecting =
        connect_organization_database(std::move(organization), name, entry->second, mode,
                                      organization_connections(),
                                      entry_connect_limit(configuration, name));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return **connected;
  }
  co_return std::unexpected(std::string("unknown run mode"));
}

boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> resolve_action_database(
    std::string organization, const config::Action& action,
    const config::IntegrationConfig& configuration, RunMode mode) {
  if (!action.database) co_return std::unexpected(std::string("unable to find database input"));
  auto resolving =
      resolve_named_database(std::move(organization), *action.database, configuration, mode);
  co_return co_await std::move(resolving);
}

}  // namespace corvane::databases
