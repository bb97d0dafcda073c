#pragma once
// Client authentication of the broker: whether to admit one CONNECT.
//
// Internal clients (an internal client-identifier prefix and the process's internal password)
// are admitted in every mode. A managed node (`enable_auth`) admits an organization UUID user name
// without a password, and an organization UUID with one of that organization's API keys
// (`cx_api_keys`, the verdict cached 45 s). A self-hosted node admits a user of the password file
// (`CX_MQTT_PASSWORD_FILE`: "user:bcrypt-hash" lines) with its password, and a CONNECT without a
// password only when `CX_MQTT_ALLOW_ANONYMOUS` is "1" or "true". Passwords are never logged.
// The expensive checks (bcrypt, the API-key lookup) take their turn per client address at the
// login checks (mqtt/login_checks.hpp); a login past its address's bound is answered busy.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/credential_check.hpp"

#include "mqtt/broker.hpp"
#include "mqtt/login_checks.hpp"
#include "mqtt_proxy/packets.hpp"

namespace corvane::mqtt {

struct AuthSettings {
  bool managed = false;  // enable_auth
  bool allow_anonymous = false;
  // User name to bcrypt hash; nothing when no file is set (no password is then accepted).
  std::optional<std::unordered_map<std::string, std::string>> password_file;
  // Where the expensive checks take their turn; none: they run at once (a test's own settings).
  std::shared_ptr<LoginChecks> checks;
};

// The self-hosted settings from CX_MQTT_ALLOW_ANONYMOUS and CX_MQTT_PASSWORD_FILE (a file that
// cannot be read logs an error and admits no password), with login checks of
// read_login_check_limits in every mode.
AuthSettings read_auth_settings(bool managed);

// "user:hash" lines; blank lines and lines starting with "#" are skipped.
std::unordered_map<std::string, std::string> parse_password_file(std::string_view text);

boost::asio::awaitable<LoginVerdict> authenticate_client(const AuthSettings& settings,
                                                         LoginAttempt attempt);

// The API key's verdict: confirmed when exactly one row of `cx_api_keys` holds it for the
// organization, NotKnown otherwise; StoreUnavailable without a control-plane pool or on a failed
// query (logged WARN "MQTT bad query"), which a login answers "server unavailable".
boost::asio::awaitable<CredentialCheck> check_api_key(std::string api_key,
                                                      std::string organization);

// The listener's callback: logs the attempt and the verdict around authenticate_client.
AuthCallback make_auth_callback(mqtt_proxy::MqttProtocolVersion protocol, AuthSettings settings);

}  // namespace corvane::mqtt
