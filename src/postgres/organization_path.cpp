/*
 * Looks up an organization's UUID by custom path with one parameterized query, keeping "no single
 * match" apart from a failed query.
 */
#include "postgres/organization_path.hpp"

#include <boost/json/value.hpp>

namespace corvane::postgres {

boost::asio::awaitable<std::expected<std::optional<std::string>, PgFailure>>
organization_of_custom_path(PgPool pool, std::string path) {
  // Two rows are enough to tell a unique match from an ambiguous one; with LIMIT 1 a duplicate
  // would pass as unique.
  auto op = pg_query_json_typed(
      pool, "SELECT uuid::text AS uuid FROM cx_organization WHERE custom_path = $1 LIMIT 2",
      {boost::json::value(std::move(path))});
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->size() != 1 || !rows->front().is_object()) co_return std::optional<std::string>();
  const auto* uuid = rows->front().get_object().if_contains("uuid");
  if (uuid == nullptr || !uuid->is_string()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(uuid->get_string()));
}

}  // namespace corvane::postgres
