/*
 * Answers the retry questions by handing list entries to the config matchers, adding the
 * precedence between the two lists and the default statuses.
 */
#include "plan/retry_predicates.hpp"

#include <algorithm>

#include "core/unicode_text.hpp"

namespace corvane::plan {

bool status_matcher_matches(const config::StatusMatcher& matcher, std::uint16_t status) {
  return config::status_matches(matcher, status);
}

bool should_retry_status(const config::Retry& retry, std::uint16_t status) {
  const auto names = [status](const std::vector<config::StatusMatcher>& list) {
    return std::any_of(list.begin(), list.end(), [status](const config::StatusMatcher& m) {
      return config::status_matches(m, status);
    });
  };
  if (retry.except && names(*retry.except)) return false;
  // A present but empty `on` list matches nothing, so it turns retries off instead of falling back
  // to the defaults.
  if (retry.on) return names(*retry.on);
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

bool matches_transport_failure(const config::StatusMatcher& matcher, bool timed_out) {
  return config::transport_matches(
      matcher, timed_out ? config::TransportFailure::Timeout : config::TransportFailure::Connect);
}

// Dots are stripped before slashes: "./status" is read as "status", while "/.status" keeps its dot
// and names no such field.
bool path_names_field(std::string_view field, std::string_view path) {
  std::string_view rest = text::trim_unicode_whitespace(path);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return text::equals_ascii_nocase(rest, field);
}

}  // namespace corvane::plan
