/*
 * Runs a run-log statement against a named database and connects all databases of a configuration
 * for an organization. Both resolve entries through the organization's connections and report
 * failure as a value. Statements go through only when the resolved pool is a PostgreSQL one; any
 * other kind is refused with a warning that is held back on repeats.
 */
#include "databases/run_log.hpp"

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "config/types/global_config.hpp"
#include "config/types/integration_config.hpp"
#include "core/log.hpp"
#include "databases/connect_limit.hpp"
#include "databases/organization_connections.hpp"

namespace corvane::databases {

namespace {

constexpr std::string_view kNoConnection = "failed to run DB connection";

// Run-log rows go to PostgreSQL only. A `logs` entry naming another kind of database is told
// about once per configuration and entry, not at every run; the set of entries told about is
// bounded, and starts over when full.
void warn_not_postgres_once(std::string_view config_name, std::string_view database,
                            std::string_view driver) {
  static std::mutex lock;
  static std::unordered_set<std::string> told;
  constexpr std::size_t kMostTold = 4096;
  std::string key;
  key.reserve(config_name.size() + database.size() + 1);
  // The zero byte separates the parts, so "ab" with "c" and "a" with "bc" give different keys.
  key.append(config_name).append(1, '\0').append(database);
  {
    // Guards only the set; the block ends before the warning is written, so logging does not hold
    // the lock.
    std::lock_guard guard(lock);
    // Emptying the full set bounds its memory; entries already told about may then be warned about
    // once more.
    if (told.size() >= kMostTold) told.clear();
    if (!told.insert(std::move(key)).second) return;
  }
  CORVANE_WARN("corvane_databases",
               "interface run log not written: its `logs` entry names a database that is not "
               "PostgreSQL (name a PostgreSQL database of global.databases in the interface's "
               "response logs)",
               {"config_name", config_name}, {"database", database}, {"driver", driver});
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_log_statement(
    std::string database, std::string statement, std::vector<boost::json::value> params,
    const config::IntegrationConfig& configuration, std::string organization, RunMode mode) {
  auto resolving = resolve_named_database(std::move(organization), database, configuration, mode);
  auto connection = co_await std::move(resolving);
  // The resolver's own error is replaced by this fixed text, so callers see the same message here
  // as for a pool of the wrong kind.
  if (!connection) co_return std::unexpected(std::string(kNoConnection));
  // get_if returns null when the pool variant holds another driver's type, so the pool decides
  // here and the driver name serves only for the warning.
  const auto* pool = std::get_if<postgres::PgPool>(&connection->pool);
  if (!pool) {
    warn_not_postgres_once(configuration.name, database, connection->driver);
    co_return std::unexpected(std::string(kNoConnection));
  }
  auto inserting = postgres::pg_query_json(*pool, std::move(statement), std::move(params));
  auto inserted = co_await std::move(inserting);
  // Errors of the statement itself are passed on in full, unlike connection errors.
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> connect_organization_databases(
    const config::IntegrationConfig& configuration, std::string organization, RunMode mode) {
  std::expected<void, std::string> outcome;
  // A configuration without databases counts as success, since a default-made outcome holds no
  // error.
  if (!configuration.global || !configuration.global->databases) co_return outcome;
  for (const auto& [name, db] : *configuration.global->databases) {
    auto connecting = connect_organization_database(organization, name, db, mode,
                                                    organization_connections(),
                                                    entry_connect_limit(configuration, name));
    auto connected = co_await std::move(connecting);
    // Only the first failure is kept, and the loop goes on, so one bad entry does not stop the
    // others from connecting.
    if (!connected && outcome) outcome = std::unexpected(std::move(connected.error()));
  }
  co_return outcome;
}

}  // namespace corvane::databases
