#pragma once
// PostgreSQL values in binary wire format turned into JSON. Reading never fails: a value that
// cannot be read becomes null.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::postgres {

// What the client knows about a column's type beyond its object id.
struct PgColumnType {
  std::uint32_t oid = 0;
  std::string name;       // without schema; needed for extension types such as vector
  bool is_enum = false;
};

// One column's bytes; none for SQL NULL.
using PgBytes = std::optional<std::span<const std::uint8_t>>;

boost::json::value pg_value_to_json(const PgColumnType& type, const PgBytes& bytes);

// The decoded payload of a pgvector column.
struct PgVectorOut {
  std::vector<double> values;
};
std::expected<PgVectorOut, std::string> read_pg_vector(std::span<const std::uint8_t> bytes);

// The text forms shared with the parameter side.
std::string pg_date_text(std::int32_t days_since_2000);
std::string pg_time_text(std::int64_t micros_since_midnight);

}  // namespace corvane::postgres
