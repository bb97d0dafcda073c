/*
 * Builds the stored key of a fetched value and logs how its lookup or write ended. The composed
 * key goes to the cache, while the log functions take the caller's own key and report the
 * organisation as a separate field.
 */
#include "cache/get_or_fetch.hpp"

#include "core/log.hpp"

namespace corvane::cache::detail {

namespace {
constexpr std::string_view kTarget = "corvane_cache";
}

// The organisation text and the colon count towards the 256 characters that validate_cache_key
// allows, so the caller's key has to be shorter than that.
std::string fetch_cache_key(const Uuid& org, std::string_view key) {
  std::string out = to_string(org);
  out += ':';
  out += key;
  return out;
}

void log_pressure_bypass(const Uuid& org, std::string_view key) {
  // Tested first so that the organisation's text is not built when the level is off.
  if (!log::enabled(log::Level::Warn, kTarget)) return;
  const auto org_text = to_string(org);
  CORVANE_WARN(kTarget, "Cache under pressure, bypassing cache", {"cache_key", key},
               {"org_uuid", org_text});
}

void log_cache_hit(const Uuid& org, std::string_view key) {
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  const auto org_text = to_string(org);
  CORVANE_DEBUG(kTarget, "Cache hit", {"cache_key", key}, {"org_uuid", org_text});
}

void log_write_outcome(const Uuid& org, std::string_view key,
                       const std::expected<void, CacheError>& written) {
  const auto org_text = to_string(org);
  if (written) {
    // get_or_fetch_in returns the fetched value however the write ends, so this log is the only
    // trace of a refusal there.
    CORVANE_DEBUG(kTarget, "Cache write successful", {"cache_key", key}, {"org_uuid", org_text});
  } else if (written.error() == CacheError::OrgCacheFull) {
    CORVANE_WARN(kTarget, "Org cache limit reached", {"cache_key", key}, {"org_uuid", org_text});
  } else if (written.error() == CacheError::CacheFull) {
    CORVANE_WARN(kTarget, "Cache full, could not store", {"cache_key", key},
                 {"org_uuid", org_text});
  } else {
    CORVANE_ERROR(kTarget, "Cache write failed", {"cache_key", key}, {"org_uuid", org_text},
                  {"error", cache_error_text(written.error())});
  }
}

}  // namespace corvane::cache::detail
