#pragma once
// JSON values bound as typed PostgreSQL parameters: the statement's parameter type chooses the
// conversion, and a value the type cannot take is refused with a short message.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::postgres {

struct PgParamType {
  std::uint32_t oid = 0;
  std::string name;  // without schema; "vector" selects the pgvector encoding
};

enum class PgFormat { Text = 0, Binary = 1 };

// A statement parameter owning one JSON value.
struct PgParam {
  boost::json::value value;
};
std::string debug_text(const PgParam& param);

PgFormat pg_param_format(const PgParamType& type);

enum class PgParamWritten { Value, Null };

// Appends the parameter's bytes to `out` in the format of pg_param_format.
std::expected<PgParamWritten, std::string> json_to_pg_param(const boost::json::value& value,
                                                            const PgParamType& type,
                                                            std::string& out);

// Parameter types guessed from the values, for a statement whose types the server cannot infer.
std::vector<std::uint32_t> fallback_param_types(const std::vector<boost::json::value>& params);

}  // namespace corvane::postgres
