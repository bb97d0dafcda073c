/*
 * Sorts database errors into kinds and builds their texts, with no shared state: SQLSTATEs map to
 * kinds by prefix, connection texts by known phrases, and error_chain_text builds on
 * format_pg_error.
 */
#include "postgres/pg_error.hpp"

#include <algorithm>

namespace corvane::postgres {

PgFailureKind kind_of_sqlstate(std::string_view sqlstate) {
  // 08: connection exception; 53: insufficient resources; 57P01-57P05: the server is shutting
  // down, restarting or cannot be connected to now. 57014: a statement or lock timeout cancelled
  // the statement.
  if (sqlstate.starts_with("08") || sqlstate.starts_with("53") || sqlstate.starts_with("57P")) {
    return PgFailureKind::Unavailable;
  }
  if (sqlstate == "57014") return PgFailureKind::Timeout;
  return PgFailureKind::Server;
}

// Detail, hint and causes are not carried over, so a caller that wants them must put them into
// `message` first.
PgFailure failure_of(const PgError& error, std::string message) {
  return PgFailure{std::move(message), error.kind, error.sqlstate, error.constraint};
}

ConnectFailure classify_connect_text(std::string_view text) {
  auto has = [text](std::string_view piece) { return text.find(piece) != std::string_view::npos; };
  // The first match wins, so a text that names both channel binding and a timeout counts as
  // ChannelBinding.
  if (has("did not use channel binding") || has("channel binding required")) {
    return ConnectFailure::ChannelBinding;
  }
  if (has("timed out") || has("timeout expired")) return ConnectFailure::TimedOut;
  if (has("password authentication failed") || has("invalid password")) {
    return ConnectFailure::BadPassword;
  }
  // Both pieces are needed: a missing role also "does not exist", and that text alone falls to
  // Other.
  if (has("does not exist") && has("database")) return ConnectFailure::NoDatabase;
  return ConnectFailure::Other;
}

std::string format_pg_error(const PgError& error) {
  // Without a SQLSTATE the detail and hint are left out even when set.
  if (!error.sqlstate) return error.message;
  std::string out = *error.sqlstate + ": " + error.message;
  if (error.detail) out += " | detail: " + *error.detail;
  if (error.hint) out += " | hint: " + *error.hint;
  return out;
}

std::string error_chain_text(const PgError& error) {
  std::vector<std::string> parts{format_pg_error(error)};
  for (const auto& cause : error.causes) {
    // Only exact repeats are dropped; a cause equal to the bare message stays when the first part
    // carries a SQLSTATE prefix.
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
