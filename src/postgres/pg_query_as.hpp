#pragma once
// Query rows read into a typed record, an optional record or a list of records by member name.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "config/reading/json_value_deserializer.hpp"
#include "config/reading/readers.hpp"
#include "postgres/pg_pool.hpp"

namespace corvane::postgres {

// Reads T from the whole row list first (a list target takes every row); otherwise from the
// first row, or null when there are none, and reports that reading's message.
template <class T>
std::expected<T, std::string> rows_as(const boost::json::array& rows) {
  {
    const boost::json::value all(rows);
    config::JsonValueDeserializer d(all);
    T out{};
    if (auto st = config::read_value(d, out); st) return out;
  }
  const boost::json::value first = rows.empty() ? boost::json::value(nullptr) : rows.front();
  config::JsonValueDeserializer d(first);
  T out{};
  if (auto st = config::read_value(d, out); !st) return std::unexpected(std::move(st.error().message));
  return out;
}

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> pg_query_one_as(
    const PgPool& pool, std::string sql, std::vector<boost::json::value> params) {
  auto querying = pg_query_json(pool, std::move(sql), std::move(params));
  auto rows = co_await std::move(querying);
  if (!rows) co_return std::unexpected(rows.error());
  co_return rows_as<T>(*rows);
}

}  // namespace corvane::postgres
