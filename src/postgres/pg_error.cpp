#include "postgres/pg_error.hpp"

#include <algorithm>

namespace corvane::postgres {

std::string format_pg_error(const PgError& error) {
  if (!error.sqlstate) return error.message;
  std::string out = *error.sqlstate + ": " + error.message;
  if (error.detail) out += " | detail: " + *error.detail;
  if (error.hint) out += " | hint: " + *error.hint;
  return out;
}

std::string error_chain_text(const PgError& error) {
  std::vector<std::string> parts{format_pg_error(error)};
  for (const auto& cause : error.causes) {
    if (std::find(parts.begin(), parts.end(), cause) == parts.end()) parts.push_back(cause);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ": ";
    out += p;
  }
  return out;
}

}  // namespace corvane::postgres
