/*
 * Computes a time-based one-time code from the configured secret and the current system time, and
 * stores it as a string under the configured key.
 */
#include "transform_formats/totp.hpp"

#include <chrono>

#include <boost/json/value.hpp>

#include "config/types/transform_totp.hpp"
#include "transform_formats/kinds.hpp"

namespace corvane::transform_formats {

KindResult apply_totp(const config::TransformTotp& t, boost::json::value& data) {
  auto secret = decode_totp_secret(t.secret, t.encoding);
  if (!secret) return std::unexpected(secret.error());
  auto params = totp_params(t.digits, t.period, t.algorithm);
  if (!params) return std::unexpected(params.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The clock is read once and only after secret and parameters have passed, so a bad setting
  // leaves `data` untouched.
  const std::uint64_t counter = totp_counter(now, params->period);
  store_under_key(data, t.key,
                  boost::json::string(totp_code(*secret, counter, params->digits, params->digest)));
  return {};
}

}  // namespace corvane::transform_formats
