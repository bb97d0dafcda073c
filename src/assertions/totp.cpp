/*
 * Decides whether a JSON value is a valid one-time code for a secret at a given time. The time
 * becomes a step counter, and the target is compared with the code of each step within skew of it,
 * 1 by default. An error means that nothing could be compared, as with an empty secret or a value
 * that is not a string, while false means a code that did not match.
 */
#include "assertions/totp.hpp"

#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "assertions/compare_helpers.hpp"
#include "assertions/signature_checks.hpp"
#include "config/types/is_valid_totp_config.hpp"
#include "core/unicode_text.hpp"

namespace corvane::assertions {

std::expected<bool, std::string> verify_totp(const config::IsValidTotpConfig& config,
                                             const boost::json::value& target,
                                             std::string_view secret, std::int64_t unix_seconds) {
  if (secret.empty()) return std::unexpected(empty_key_refusal("is_valid_totp.secret", "code"));
  auto params = totp_params(config.digits, config.period, config.algorithm);
  if (!params) return std::unexpected(params.error());
  if (!target.is_string()) {
    return std::unexpected(
        fmt::format("no code to verify (value is {})", value_kind_words(target)));
  }
  const std::uint64_t skew = config.skew.value_or(1);
  const auto code = text::trim_unicode_whitespace(target.get_string());
  const std::uint64_t now = totp_counter(unix_seconds, params->period);
  // Both ends are clamped against wrap-around: at counter 0 with skew 1 the window is 0 to 1.
  const std::uint64_t low = now > skew ? now - skew : 0;
  const std::uint64_t high = std::numeric_limits<std::uint64_t>::max() - now < skew
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : now + skew;
  if (code.size() != params->digits) return false;
  bool matched = false;
  // Every step of the window is computed and compared in full, so the time taken says nothing
  // about which step or how many digits matched.
  for (std::uint64_t counter = low;; ++counter) {
    matched |= bytes_equal_ct(totp_code(secret, counter, params->digits, params->digest), code);
    // Tested after the body because counter <= high would hold forever at the largest value.
    if (counter == high) break;
  }
  return matched;
}

}  // namespace corvane::assertions
