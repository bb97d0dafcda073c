#pragma once
// Failures of the PostgreSQL client, their kinds and their texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::postgres {

// What a failed call met. Unavailable and Timeout are outages: the database could not be reached
// or could not take the work, whatever the statement was.
enum class PgFailureKind {
  Server,       // the server refused the statement (a SQLSTATE outside the outage classes)
  Unavailable,  // no session: connecting failed, the session broke, the pool is closed, or the
                // server is shutting down or out of resources (SQLSTATE 08xxx, 57P0x, 53xxx)
  Timeout,      // a connection or a statement took too long (pool waits, connect_timeout, 57014)
  Client,       // the client refused the call before the server saw it (a value it cannot send)
};

struct PgError {
  // Set when the server sent an error report.
  std::optional<std::string> sqlstate;
  std::string message;  // the server's message, or the client's description
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> constraint;  // the constraint a server error names, if any
  std::vector<std::string> causes;  // further descriptions, outermost first
  // Server errors: from the SQLSTATE; the client's own failures say which they are.
  PgFailureKind kind = PgFailureKind::Client;
};

// The failure of a pool call: its kind and what the server reported, beside the text the call's
// text form gives (the same bytes, prefixes such as "query failed: " included).
struct PgFailure {
  std::string message;
  PgFailureKind kind = PgFailureKind::Client;
  std::optional<std::string> sqlstate;
  std::optional<std::string> constraint;

  bool outage() const { return kind == PgFailureKind::Unavailable || kind == PgFailureKind::Timeout; }
  bool is(std::string_view state) const { return sqlstate && *sqlstate == state; }
};

// The failure carrying `error`'s kind, SQLSTATE and constraint, with `message` as its text.
PgFailure failure_of(const PgError& error, std::string message);

// The kind a server's SQLSTATE stands for.
PgFailureKind kind_of_sqlstate(std::string_view sqlstate);

// What a connection failure's text says, for the failures libpq reports without a SQLSTATE.
enum class ConnectFailure { ChannelBinding, TimedOut, BadPassword, NoDatabase, Other };
ConnectFailure classify_connect_text(std::string_view text);

// "CODE: message | detail: ... | hint: ..." for server errors, else the client's text.
std::string format_pg_error(const PgError& error);

// The error's text followed by its causes, duplicates skipped, joined by ": ".
std::string error_chain_text(const PgError& error);

}  // namespace corvane::postgres
