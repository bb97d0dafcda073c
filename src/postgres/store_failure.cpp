/*
 * Sorts failed control-plane lookups into kinds, and derives the caller's text, the HTTP status
 * and the log level from that kind. The stored text reaches the caller only for NotServed;
 * otherwise it goes to the log.
 */
#include "postgres/store_failure.hpp"

#include "core/log_throttle.hpp"

namespace corvane::postgres {

LookupFailure LookupFailure::of_database(PgFailure failure) {
  // Braced initialisers run left to right, so the outage test finishes before the message is moved
  // out.
  return {failure.outage() ? Kind::Unavailable : Kind::Failed, std::move(failure.message)};
}

LookupFailure LookupFailure::pool_missing() {
  return {Kind::Unavailable, std::string(kDbPoolUnavailable)};
}

std::string LookupFailure::public_text() const {
  switch (kind) {
    case Kind::NotServed: return text;
    case Kind::Unavailable: return std::string(kStoreUnavailable);
    case Kind::Failed: break;
  }
  return std::string(kLookupFailed);
}

unsigned LookupFailure::status() const {
  switch (kind) {
    case Kind::NotServed: return 404;
    case Kind::Unavailable: return 503;
    case Kind::Failed: break;
  }
  return 500;
}

std::string LookupFailure::reported(std::string_view target, std::source_location site) const {
  if (kind == Kind::NotServed) return public_text();
  const auto level = kind == Kind::Unavailable ? log::Level::Warn : log::Level::Error;
  std::uint64_t held = 0;
  // The level is tested first, so a disabled level never touches the throttle. The kind is part of
  // the throttle's key, and `held` supplies the suppressed count.
  if (log::enabled(level, target) && log::throttle_at(site, static_cast<unsigned>(kind)).admit(held)) {
    const std::string_view message = kind == Kind::Unavailable ? "configuration store unavailable"
                                                                : "configuration lookup failed";
    CORVANE_LOG(level, target, {"message", message}, {"error", text}, {"suppressed", held});
  }
  return public_text();
}

}  // namespace corvane::postgres
