/*
 * Stores a suspended run with one parameterised INSERT and returns the number of rows it gave
 * back: 1 when stored, 0 when the organisation is at its cap or the run_uuid is already there.
 */
#include "runners/pg_run_store.hpp"

#include <boost/json.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::runners {

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> PgDeferredRunStore::insert(
    DeferredRunRow row) {
  // The order must match $1 to $9 in kDeferredRunInsert. A cap above INT64_MAX is clamped so that
  // it cannot turn negative.
  std::vector<boost::json::value> params = {
      boost::json::value(row.run_uuid),
      boost::json::value(row.org_uuid),
      boost::json::value(row.environment),
      boost::json::value(row.config_name),
      boost::json::value(row.interface_name),
      boost::json::value(row.resume_in_secs),
      std::move(row.payload),
      row.callback_token ? boost::json::value(*row.callback_token) : boost::json::value(),
      boost::json::value(static_cast<std::int64_t>(std::min<std::uint64_t>(row.cap, INT64_MAX)))};
  auto op = postgres::pg_query_json(pool_, std::string(kDeferredRunInsert), std::move(params));
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(rows.error());
  co_return static_cast<std::uint64_t>(rows->size());
}

}  // namespace corvane::runners
