#include "databases/run_log.hpp"

#include <cstdio>

#include "config/types/global_config.hpp"
#include "config/types/integration_config.hpp"
#include "databases/organization_connections.hpp"

namespace corvane::databases {

namespace {

constexpr std::string_view kNoConnection = "failed to run DB connection";

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> run_log_statement(
    std::string database, std::string statement, std::vector<boost::json::value> params,
    const config::IntegrationConfig& configuration, std::string organization, RunMode mode) {
  auto resolving = resolve_named_database(std::move(organization), database, configuration, mode);
  auto connection = co_await std::move(resolving);
  if (!connection) co_return std::unexpected(std::string(kNoConnection));
  const auto* pool = std::get_if<postgres::PgPool>(&connection->pool);
  if (!pool) {
    std::fputs("!!! unsupported something\n", stdout);
    std::fflush(stdout);
    co_return std::unexpected(std::string(kNoConnection));
  }
  auto inserting = postgres::pg_query_json(*pool, std::move(statement), std::move(params));
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> connect_organization_databases(
    const config::IntegrationConfig& configuration, std::string organization, RunMode mode) {
  std::expected<void, std::string> outcome;
  if (!configuration.global || !configuration.global->databases) co_return outcome;
  for (const auto& [name, db] : *configuration.global->databases) {
    auto connecting = connect_organization_database(organization, name, db, mode);
    auto connected = co_await std::move(connecting);
    if (!connected && outcome) outcome = std::unexpected(std::move(connected.error()));
  }
  co_return outcome;
}

}  // namespace corvane::databases
