#include "postgres/store_failure.hpp"

#include "core/log.hpp"

namespace corvane::postgres {

LookupFailure LookupFailure::of_database(PgFailure failure) {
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

std::string LookupFailure::reported(std::string_view target) const {
  if (kind == Kind::Unavailable) {
    CORVANE_WARN(target, "configuration store unavailable", {"error", text});
  } else if (kind == Kind::Failed) {
    CORVANE_ERROR(target, "configuration lookup failed", {"error", text});
  }
  return public_text();
}

}  // namespace corvane::postgres
