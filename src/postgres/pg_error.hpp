#pragma once
// Failures of the PostgreSQL client and their texts.

#include <optional>
#include <string>
#include <vector>

namespace corvane::postgres {

struct PgError {
  // Set when the server sent an error report.
  std::optional<std::string> sqlstate;
  std::string message;  // the server's message, or the client's description
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::vector<std::string> causes;  // further descriptions, outermost first
};

// "CODE: message | detail: ... | hint: ..." for server errors, else the client's text.
std::string format_pg_error(const PgError& error);

// The error's text followed by its causes, duplicates skipped, joined by ": ".
std::string error_chain_text(const PgError& error);

}  // namespace corvane::postgres
