#pragma once
// The connection registry of the self-hosted run modes (server, cli, lambda): one pooled
// connection per distinct entry of `global.databases`, shared by every action and run that names
// it and kept for the life of the process. Filled by the start-up pass and on first use.

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/run_mode.hpp"
#include "databases/connection.hpp"
#include "databases/database_key.hpp"

namespace corvane::config {
struct IntegrationConfig;
}

namespace corvane::databases {

class DatabaseRegistry {
 public:
  using Map = std::unordered_map<DatabaseKey, DatabaseConnection, DatabaseKeyHash>;

  std::optional<DatabaseConnection> find(const DatabaseKey& key) const;
  // Stores the connection under the key, replacing (and dropping) what was there.
  void insert(DatabaseKey key, DatabaseConnection connection);
  // Replaces the whole contents in one step.
  void replace_all(Map map);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  Map map_;
};

// The process's registry, created empty on first use and never destroyed.
DatabaseRegistry& database_registry();

// The start-up pass: connects every distinct entry of the loaded configurations, one after the
// other, and replaces the registry's contents with them. Never fails: each failure is logged and
// its entry skipped. Outside server, cli and lambda it only empties the registry.
boost::asio::awaitable<void> connect_interface_databases(RunMode mode);
// The same pass over the given configurations, in their order.
boost::asio::awaitable<void> connect_configuration_databases(
    RunMode mode, std::vector<std::shared_ptr<const config::IntegrationConfig>> configs,
    DatabaseRegistry& registry);

// The error of a database name that a configuration without `global.databases` cannot hold:
// "no global config defined" or "no databases defined", then ": database 'NAME' needs an entry
// under `global.databases`".
std::string undeclared_database(const config::IntegrationConfig& configuration,
                                std::string_view name);

// The registered connection of the configuration's entry `name`, or a new one connected now and
// registered. Errors: that of `undeclared_database`, "unable to find database config: NAME",
// "unable to establish DB connection for: NAME" (followed by ": " and the refusal when the egress
// policy refused the entry).
boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> get_or_connect_database(
    std::string name, const config::IntegrationConfig& configuration, RunMode mode,
    DatabaseRegistry& registry = database_registry());

// Whether the mode keeps its connections in this registry (server, cli and the lambda modes
// that are not managed).
bool is_self_hosted(RunMode mode);

}  // namespace corvane::databases
