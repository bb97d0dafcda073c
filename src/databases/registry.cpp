/*
 * Opens database connections for the self-hosted run modes and keeps them in a map guarded by a
 * shared mutex. The start-up pass gathers distinct entries from the configurations, connects them
 * one by one and swaps the finished map in. Later, get_or_connect_database looks an entry up by
 * its key and, on a miss, builds the connection and stores it. Both ways use the same key
 * function, driver table and make_connection, so an entry connected at start-up is found again by
 * the later lookup as long as its key is the same. The lock is held only for map access, not while
 * connecting.
 */
#include "databases/registry.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "config/types/global_config.hpp"
#include "config/types/integration_config.hpp"
#include "core/egress.hpp"
#include "core/log.hpp"
#include "databases/conn_text.hpp"
#include "databases/connect_limit.hpp"
#include "databases/drivers.hpp"
#include "loading/config_registry.hpp"

namespace corvane::databases {

namespace {

constexpr std::string_view kTarget = "corvane_databases";
// What an entry's `driver` may say, for the log line of one that says something else.
constexpr std::string_view kDriverNames = "postgres, mysql, mssql, sqlite, mongodb";

// The configured driver for a log field; an entry without one shows "none".
std::string_view driver_text(const std::optional<std::string>& driver) {
  // The view points into the optional's string, so it must not outlive the entry.
  return driver ? std::string_view(*driver) : std::string_view("none");
}

DatabaseConnection make_connection(const DriverRow& driver, const config::Database& db,
                                   DatabasePool pool) {
  // A missing connection string is stored as empty text. The time sits behind a shared pointer, so
  // copies of this connection share one value, which starts at the current second.
  return DatabaseConnection{std::string(driver.name), db.conn_string.value_or(""), std::nullopt,
                            std::move(pool),
                            std::make_shared<std::atomic<std::uint64_t>>(epoch_seconds_now())};
}

// An entry that did not connect: the driver's text stays in the log, except a refusal of the
// egress policy, which the action's error gives after the entry's name.
std::string connection_failure(std::string_view name, std::string_view error) {
  std::string text = "unable to establish DB connection for: " + std::string(name);
  if (core::holds_egress_refusal(error)) text += ": " + std::string(error);
  return text;
}

}  // namespace

std::uint64_t epoch_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast
  // to unsigned; it becomes 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool is_self_hosted(RunMode mode) {
  return mode == RunMode::Server || mode == RunMode::Cli || mode == RunMode::Lambda ||
         mode == RunMode::LambdaPlain;
}

// Hands out a copy made under the shared lock, so the caller can go on using it without the lock,
// even after the entry is replaced.
std::optional<DatabaseConnection> DatabaseRegistry::find(const DatabaseKey& key) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void DatabaseRegistry::insert(DatabaseKey key, DatabaseConnection connection) {
  // Locals are destroyed in reverse order, so this must be declared before the lock; otherwise the
  // old connection would be dropped while other threads wait.
  DatabaseConnection replaced;  // dropped after the lock is released
  std::unique_lock lock(mutex_);
  // The connection is passed as an lvalue, so it is copied in and still whole for the replacement
  // below when the key is already there.
  auto [it, inserted] = map_.try_emplace(std::move(key), connection);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(connection);
  }
}

void DatabaseRegistry::replace_all(Map map) {
  std::unique_lock lock(mutex_);
  // After the swap the parameter holds the old connections and is destroyed only after the unlock,
  // so lookups do not wait for them to close.
  map_.swap(map);
  lock.unlock();  // the old contents close outside the lock
}

std::size_t DatabaseRegistry::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

DatabaseRegistry& database_registry() {
  // Initialisation of a local static is thread-safe, and because the object lives on the heap no
  // destructor runs at exit, so code still running then can use it.
  static auto* registry = new DatabaseRegistry();
  return *registry;
}

boost::asio::awaitable<void> connect_configuration_databases(
    RunMode mode, std::vector<std::shared_ptr<const config::IntegrationConfig>> configs,
    DatabaseRegistry& registry) {
  CORVANE_TRACE(kTarget, "establishing db connections");
  if (!is_self_hosted(mode)) {
    // Swapping in an empty map also drops whatever connections the registry held.
    registry.replace_all({});
    co_return;
  }
  // Each entry once, connected within the shortest connect limit of the configurations that
  // declare it.
  struct Work {
    DatabaseKey key;
    config::Database db;
    std::chrono::milliseconds limit;
  };
  // Maps a key to its index in `work`, so that a repeated entry can lower the limit of the one
  // already collected.
  std::unordered_map<DatabaseKey, std::size_t, DatabaseKeyHash> collected;
  std::vector<Work> work;
  for (const auto& config : configs) {
    // Null configurations and those without a list of databases are passed over quietly.
    if (!config || !config->global || !config->global->databases) continue;
    for (const auto& [name, db] : *config->global->databases) {
      DatabaseKey key = database_key(name, db);
      const auto limit = entry_connect_limit(*config, name);
      if (auto seen = collected.find(key); seen != collected.end()) {
        CORVANE_TRACE(kTarget, "identical db connection already collected from a prior config",
                      {"db_key", std::string_view(name)});
        // An entry declared with limits of 30 and 5 seconds is connected once, within 5 seconds,
        // whichever configuration comes first.
        work[seen->second].limit = std::min(work[seen->second].limit, limit);
        continue;
      }
      if (db.conn_string && db.conn_string->find("a|cx_var") != std::string::npos) {
        CORVANE_TRACE(kTarget, "hosted variable not ready, connect later",
                      {"conn_str", mask_conn_string(*db.conn_string)});
        // The entry is not collected and not counted as an error, so this pass stores no
        // connection for it.
        continue;
      }
      if (auto unresolved = unresolved_connection_setting(name, db)) {
        CORVANE_ERROR(kTarget, "DB connection failed at startup", {"db_name", std::string_view(name)},
                      {"driver", driver_text(db.driver)},
                      {"error", std::string_view(*unresolved)});
        // The check comes before collecting, so no connection is tried for an entry with an
        // unresolved setting, and the other entries go on.
        continue;
      }
      // Must run before the push: the current size is the index the new item gets, and the key is
      // moved away on the next line.
      collected.emplace(key, work.size());
      work.push_back({std::move(key), db, limit});
    }
  }
  DatabaseRegistry::Map connected;
  // Entries are awaited one after the other, so the connect times add up.
  for (auto& [key, db, limit] : work) {
    // A missing driver and an unknown one both end as null and are handled alike below.
    const DriverRow* driver = db.driver ? find_driver(*db.driver) : nullptr;
    if (!driver) {
      CORVANE_ERROR(kTarget, "db driver unsupported", {"driver", driver_text(db.driver)},
                    {"db_name", std::string_view(key.name)}, {"supported", kDriverNames});
      continue;
    }
    auto building = driver->build(db, mode, limit);
    auto built = co_await std::move(building);
    if (!built) {
      CORVANE_ERROR(kTarget, "DB connection failed at startup",
                    {"db_name", std::string_view(key.name)}, {"driver", driver_text(db.driver)},
                    {"error", std::string_view(built.error())});
      continue;
    }
    connected.insert_or_assign(key, make_connection(*driver, db, std::move(*built)));
  }
  // Published only once every entry has been tried; until then lookups see the previous contents.
  // Entries that failed are absent, so a later get_or_connect_database call tries them again.
  registry.replace_all(std::move(connected));
}

boost::asio::awaitable<void> connect_interface_databases(RunMode mode) {
  std::vector<std::shared_ptr<const config::IntegrationConfig>> configs;
  for (const auto& [path, entry] : loading::config_registry().entries()) {
    // Holding the shared pointers keeps the configurations alive while the pass is suspended.
    if (entry && entry->config) configs.push_back(entry->config);
  }
  auto pass = connect_configuration_databases(mode, std::move(configs), database_registry());
  co_await std::move(pass);
}

std::string undeclared_database(const config::IntegrationConfig& configuration,
                                std::string_view name) {
  // Tells a configuration with no global section from one whose section has no databases; callers
  // come here only in one of these two cases.
  const char* missing = configuration.global ? "no databases defined" : "no global config defined";
  return std::string(missing) + ": database '" + std::string(name) +
         "' needs an entry under `global.databases`";
}

boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> get_or_connect_database(
    std::string name, const config::IntegrationConfig& configuration, RunMode mode,
    DatabaseRegistry& registry) {
  // A name the configuration cannot hold: it has no list of databases to look it up in.
  if (!configuration.global || !configuration.global->databases)
    co_return std::unexpected(undeclared_database(configuration, name));
  const auto& databases = *configuration.global->databases;
  auto entry = databases.find(name);
  if (entry == databases.end()) {
    co_return std::unexpected("unable to find database config: " + name);
  }
  const config::Database& db = entry->second;
  // Checked before the lookup, so an unresolved setting gives its own error and neither the
  // registry nor a driver is asked.
  if (auto unresolved = unresolved_connection_setting(name, db)) {
    co_return std::unexpected(std::move(*unresolved));
  }
  DatabaseKey key = database_key(name, db);
  // The usual way out: no driver work is done when the key is registered.
  if (auto found = registry.find(key)) co_return std::move(*found);

  CORVANE_WARN(kTarget, "Database connection not found at startup, attempting on-demand connection",
               {"db_name", std::string_view(name)});
  // The string is masked before it is cut to 30 characters, so the cut cannot hide a part the
  // masking needs to see.
  CORVANE_INFO(
      kTarget, "Attempting on-demand DB connection with current config",
      {"db_name", std::string_view(name)},
      {"conn_str_start",
       db.conn_string ? first_chars(mask_conn_string(*db.conn_string), 30) : std::string()});
  const DriverRow* driver = db.driver ? find_driver(*db.driver) : nullptr;
  if (!driver) {
    CORVANE_ERROR(kTarget, "db driver unsupported", {"db_name", std::string_view(name)},
                  {"driver", driver_text(db.driver)}, {"supported", kDriverNames});
    co_return std::unexpected("unable to establish DB connection for: " + name);
  }
  auto building = driver->build(db, mode, entry_connect_limit(configuration, name));
  auto built = co_await std::move(building);
  if (!built) {
    CORVANE_ERROR(kTarget, "on-demand db conn failed", {"db_name", std::string_view(name)},
                  {"error", std::string_view(built.error())});
    // The full driver error goes to the log above; the caller gets the shorter text. Nothing is
    // stored after a failure, so the next call connects anew.
    co_return std::unexpected(connection_failure(name, built.error()));
  }
  DatabaseConnection connection = make_connection(*driver, db, std::move(*built));
  // The registry gets a copy, since the connection itself is still needed as the result.
  registry.insert(std::move(key), connection);
  CORVANE_INFO(kTarget, "On-demand database connection established and cached",
               {"db_name", std::string_view(name)});
  co_return connection;
}

}  // namespace corvane::databases
