#pragma once
// Why a request that needs the control-plane database got no answer from it, and what its caller
// is told: every endpoint that reads the control plane answers an outage the same way, with the
// node's text and never the database's.

#include <source_location>
#include <string>
#include <string_view>

#include "postgres/pg_error.hpp"

namespace corvane::postgres {

// No control-plane pool is set (yet): the managed run mode sets it once its connection is up.
inline constexpr std::string_view kDbPoolUnavailable = "db pool unavailable";
inline constexpr std::string_view kStoreUnavailable =
    "configuration store unavailable, try again later";
inline constexpr std::string_view kLookupFailed = "configuration lookup failed";

// Why no configuration serves a route, or why the control plane gave no answer. A route nothing
// serves (or a request that names what cannot be served) has a text for the caller; when the
// control plane did not answer, the database's text is for the log only and the caller is told
// `public_text`: an outage (no connection, a broken session, a wait or statement that timed out,
// the pool missing) may pass, any other refusal of the database is the node's fault.
// Where the managed API's requests log.
inline constexpr std::string_view kRequestsTarget = "corvane_managed_api::requests";

struct LookupFailure {
  enum class Kind { NotServed, Unavailable, Failed };
  Kind kind = Kind::NotServed;
  std::string text;

  static LookupFailure not_served(std::string text) { return {Kind::NotServed, std::move(text)}; }
  // A failure of the control-plane database, by its kind.
  static LookupFailure of_database(PgFailure failure);
  // No control-plane pool is set: an outage.
  static LookupFailure pool_missing();

  // What a caller is shown.
  std::string public_text() const;
  // The status that answers it: 404 not served, 503 unavailable, 500 failed.
  unsigned status() const;
  // `public_text`, once the control plane's own text is logged under `target` (WARN
  // "configuration store unavailable", ERROR "configuration lookup failed"; nothing for
  // NotServed). Every request meets an outage, so the event is throttled at the caller's site:
  // one line per period, counting the others (log_throttle.hpp).
  std::string reported(std::string_view target = kRequestsTarget,
                       std::source_location site = std::source_location::current()) const;
  // Whether the control plane did not answer (Unavailable or Failed).
  bool unanswered() const { return kind != Kind::NotServed; }
};

}  // namespace corvane::postgres
