#pragma once
// The connections of the managed run modes: one map per organization, keyed by the connection's
// identity, each connection shared by reference. `resolve_action_database` is the entry point of
// a database action in every run mode: it asks the registry (self-hosted modes) or this map
// (managed modes) for the action's connection.

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "databases/connection.hpp"
#include "databases/database_key.hpp"

namespace corvane::config {
struct Action;
struct Database;
struct IntegrationConfig;
}  // namespace corvane::config

namespace corvane::databases {

using SharedConnection = std::shared_ptr<DatabaseConnection>;

class OrganizationConnections {
 public:
  // One organization's connections; locked per operation, never across a wait.
  struct Organization {
    mutable std::mutex mutex;
    std::unordered_map<DatabaseKey, SharedConnection, DatabaseKeyHash> connections;
  };

  // The organization's connection for the key with its time of last use moved to now.
  SharedConnection find(const std::string& org_uuid, const DatabaseKey& key);
  // Publishes `connection` under the key unless one is there; returns the published connection
  // (moved to now when it was already there) or null when it vanished meanwhile. Emits the
  // events of publication.
  SharedConnection publish(const std::string& org_uuid, DatabaseKey key,
                           SharedConnection connection);

  using ConnectionMap = std::unordered_map<DatabaseKey, SharedConnection, DatabaseKeyHash>;

  std::size_t organization_count() const;
  // The ids of the organizations in the map, taken shard by shard.
  std::vector<std::string> organization_ids() const;
  // Every organization with a copy of its connections, for statistics.
  std::vector<std::pair<std::string, std::vector<std::pair<DatabaseKey, SharedConnection>>>>
  snapshot() const;
  // Runs `step` while holding the organization's entry, so that no connection of it is found or
  // published meanwhile; the organization leaves the map when `step` returns true. False, without
  // a call, when the organization is not in the map. `step` must not wait or log: it holds the
  // entry's locks. Connections it takes out are best let go of after the call.
  bool with_organization(const std::string& org_uuid,
                         const std::function<bool(ConnectionMap&)>& step);
  // Removes the connections the predicate selects, then the organizations left empty; returns how
  // many connections went.
  std::size_t prune(const std::function<bool(const std::string& org_uuid, const DatabaseKey&,
                                             const DatabaseConnection&)>& expired);

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Organization>> organizations;
  };
  Shard& shard_of(const std::string& org_uuid);
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> organizations_{0};
};

// The process's map, created empty on first use and never dropped.
OrganizationConnections& organization_connections();

// The organization's shared connection for the entry, connected (within `connect_limit` when
// given, `entry_connect_limit`) and published on first use. Errors: "unable to establish
// connection" (no driver), "unsupported driver 'X'", the builder's text, "unable to build db
// connection string", "Connection disappeared during insertion".
boost::asio::awaitable<std::expected<SharedConnection, std::string>> connect_organization_database(
    std::string org_uuid, std::string name, config::Database database, RunMode mode,
    OrganizationConnections& map = organization_connections(),
    std::optional<std::chrono::milliseconds> connect_limit = std::nullopt);

// The connection of a database action: by run mode from the registry or the organization's map.
// Errors: "unable to find database input", that of `undeclared_database`,
// "unable to find database connection: NAME", "unknown run mode", and those of the two sources.
boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> resolve_action_database(
    std::string organization, const config::Action& action,
    const config::IntegrationConfig& configuration, RunMode mode);

// The same lookup for a named entry (the run log's databases).
boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> resolve_named_database(
    std::string organization, const std::string& name,
    const config::IntegrationConfig& configuration, RunMode mode);

}  // namespace corvane::databases
