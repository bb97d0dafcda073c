/*
 * Decides whether one MQTT login is admitted. make_auth_callback wraps authenticate_client in
 * logging; that function settles internal clients and empty passwords on the spot and hands other
 * logins to managed_api_key or password_file_user, depending on the mode. Both pass their costly
 * step, a cached check_api_key query or a bcrypt comparison, through the LoginChecks of the
 * settings when there are any, which is where a Busy verdict comes from. The settings are read
 * once by read_auth_settings and then shared unchanged, so they must outlive a login in progress.
 */
#include "mqtt/auth.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>

#include "assertions/bcrypt.hpp"
#include "core/env_settings.hpp"
#include "core/hmac.hpp"
#include "core/log.hpp"
#include "core/log_throttle.hpp"
#include "core/owner.hpp"
#include "core/run_blocking.hpp"
#include "core/uuid.hpp"
#include "mqtt/cache_seam.hpp"
#include "mqtt/log_targets.hpp"
#include "mqtt_proxy/connect_inspection.hpp"
#include "mqtt_proxy/settings.hpp"
#include "postgres/pg_pool.hpp"
#include "postgres/pool_slots.hpp"

namespace corvane::mqtt {

namespace asio = boost::asio;

namespace {

// The broker keeps a list of its own with the same prefixes and tests it before it calls the
// callback, so a change here has to be made there too.
constexpr std::array<std::string_view, 3> kInternalPrefixes = {
    "__cx_internal_consumer", "__cx_internal_publisher", "__cx_test"};
// Bounds how long an accepted key can go on being admitted from the cache after its row in
// cx_api_keys is gone.
constexpr auto kVerdictTtl = std::chrono::seconds(45);
constexpr std::string_view kLoginCheckOwner = "mqtt-login";
// The cached fetch's own failures: the key is not the organization's, or the control plane could
// not be asked (neither is cached).
constexpr std::string_view kInvalidAuthentication = "invalid authentication";
constexpr std::string_view kKeyStoreUnavailable = "API key check unavailable";

// The kind of a UUID parse failure, without the characters it quotes.
std::string format_error_kind(const std::string& error) {
  // The text up to the first colon is kept: "a: b" gives "a", and a text without a colon is kept
  // whole. The parsed text here is a password, so the rest of the message must not reach the log.
  const auto colon = error.find(':');
  return colon == std::string::npos ? error : error.substr(0, colon);
}

// The prefix alone admits nobody; the password has to match as well. The sizes are compared first
// because CRYPTO_memcmp reads the same number of bytes from both sides, and its running time does
// not tell where they differ.
bool internal_client(std::string_view client_id, std::string_view password) {
  bool prefixed = false;
  for (auto prefix : kInternalPrefixes) prefixed = prefixed || client_id.starts_with(prefix);
  const auto& internal = mqtt_proxy::internal_client_password();
  return prefixed && password.size() == internal.size() &&
         CRYPTO_memcmp(password.data(), internal.data(), internal.size()) == 0;
}

// Who asks: the client's address, and the turn taken for it ahead of its check, if one was.
struct Asker {
  std::string address;
  std::shared_ptr<core::LinkToken> turn;
};

// The check's verdict, in the address's turn when the settings have login checks.
asio::awaitable<std::expected<bool, LoginCheckBusy>> in_turn(
    const AuthSettings& settings, Asker asker,
    std::function<asio::awaitable<std::optional<bool>>()> check) {
  // Nothing can be busy without login checks. A check that reached no answer (nullopt) becomes
  // false here, and managed_api_key tells it from an unknown key by its `refusal`.
  if (!settings.checks) {
    auto checking = check();
    co_return (co_await std::move(checking)).value_or(false);
  }
  auto checking =
      settings.checks->run(std::move(asker.address), std::move(check), std::move(asker.turn));
  co_return co_await std::move(checking);
}

// Verifies an organization UUID and an API key. Malformed credentials are refused before a turn is
// taken or the cache is asked, so they cost no query.
asio::awaitable<LoginVerdict> managed_api_key(const AuthSettings& settings, Asker asker,
                                              std::string client_id, std::string username,
                                              std::string password) {
  if (username.empty()) {
    CORVANE_WARN(kBrokerTarget, "MQTT rejecting connection - empty username with password",
                 {"client_id", client_id});
    co_return LoginVerdict::Refused;
  }
  auto org_text = mqtt_proxy::parse_username_org_uuid(username, client_id);
  if (!org_text) {
    CORVANE_WARN(kBrokerTarget, "MQTT rejecting connection - invalid organization UUID",
                 {"client_id", client_id}, {"username", username}, {"error", org_text.error()});
    co_return LoginVerdict::Refused;
  }
  // check_api_key casts its parameter to uuid in SQL. A password that is no UUID would make that
  // query fail and look like an outage, so it is refused here instead.
  auto key = parse_uuid(password);
  if (!key) {
    const std::string kind = format_error_kind(key.error());
    CORVANE_ERROR(kBrokerTarget, "MQTT invalid password", {"error", kind});
    co_return LoginVerdict::Refused;
  }
  // The user name itself has to parse as a UUID too; `org_text` from above serves the log, while
  // the cache and the query use this value.
  auto org = parse_uuid(username);
  if (!org) {
    CORVANE_ERROR(kBrokerTarget, "MQTT Invalid UUID format for username", {"error", org.error()});
    co_return LoginVerdict::Refused;
  }
  // Writing the parsed values back as text gives one spelling per UUID, so upper and lower case
  // forms of a key meet in the same cache entry.
  const std::string org_id = to_string(*org);
  const std::string key_id = to_string(*key);
  // The key enters the cache key as its SHA-256 digest, not in the clear. The organization is part
  // of the name, so a verdict for one organization is not found under another.
  std::string cache_key = "mqtt_auth:" + org_id + ":" + crypto::sha256_hex(key_id);
  // Only an accepted key's verdict is kept in the organization's share: a refusal is no sign of
  // the organization, and keeping it there would let anyone fill its cache keys.
  // The turn's verdict is whether the key was confirmed; why it was not is kept beside it, as the
  // check gave it (the cache's seam carries texts).
  auto refusal = std::make_shared<CredentialRefusal>(CredentialRefusal::NotKnown);
  // Runs when the cache holds no verdict. It leaves the reason of a failure in `refusal`, which
  // stays NotKnown if this fetch never ran.
  CacheFetch fetch = [key_id, org_id,
                      refusal]() -> asio::awaitable<std::expected<std::string, std::string>> {
    auto check = check_api_key(key_id, org_id);
    const auto checked = co_await std::move(check);
    if (!checked) {
      *refusal = checked.error();
      co_return std::unexpected(std::string(checked.error() == CredentialRefusal::NotKnown
                                                ? kInvalidAuthentication
                                                : kKeyStoreUnavailable));
    }
    // The lookup below compares against exactly this text; any other cached value counts as a
    // refusal.
    co_return std::string("true");
  };
  // Can run once: it is mutable because it moves the cache key and the fetch out of its own
  // captures.
  auto lookup = [org_id, cache_key = std::move(cache_key), fetch = std::move(fetch),
                 refusal]() mutable -> asio::awaitable<std::optional<bool>> {
    auto cached = get_or_fetch_cached(org_id, std::move(cache_key), kVerdictTtl, std::move(fetch));
    auto verdict = co_await std::move(cached);
    // A control plane that could not be asked says nothing of the login, nor of its network's
    // logins; a cache that refuses to work refuses the login as a key not known does.
    if (!verdict && *refusal == CredentialRefusal::StoreUnavailable) co_return std::nullopt;
    co_return verdict && *verdict == "true";
  };
  auto checking = in_turn(settings, std::move(asker), std::move(lookup));
  const auto verdict = co_await std::move(checking);
  // The outer value says whether the check got its turn, the inner bool whether the key was
  // confirmed. Both have to be tested, in this order.
  if (!verdict) co_return LoginVerdict::Busy;
  // An unanswered check arrives as false as well, so this test must come before the general
  // refusal. Otherwise an outage would read as wrong credentials: the broker answers Unavailable
  // with 0x88 on MQTT 5 (0x03 on 3.1.1) but Refused with 0x87 (0x05).
  if (!*verdict && *refusal == CredentialRefusal::StoreUnavailable) {
    CORVANE_WARN_THROTTLED(kBrokerTarget, "MQTT refusing connection - API key check unavailable",
                           {"client_id", client_id}, {"username", username});
    co_return LoginVerdict::Unavailable;
  }
  if (*verdict) {
    CORVANE_INFO(kBrokerTarget, "MQTT allowing connection - valid auth", {"client_id", client_id},
                 {"username", username}, {"organization_uuid", *org_text});
    co_return LoginVerdict::Admitted;
  }
  CORVANE_WARN(kBrokerTarget, "MQTT rejecting connection - invalid authentication",
               {"client_id", client_id}, {"username", username});
  co_return LoginVerdict::Refused;
}

// Whether the password matches the user's bcrypt hash, off the I/O threads: in the address's
// turn at the login checks, or (without them) on the blocking pool straight away.
asio::awaitable<std::expected<bool, LoginCheckBusy>> bcrypt_check(const AuthSettings& settings,
                                                                   Asker asker, std::string hash,
                                                                   std::string password) {
  // bcrypt alone: a line with any other crypt scheme admits nobody.
  std::function<bool()> verify = [hash = std::move(hash), password = std::move(password)]() {
    // A comparison that yields no result, not just a mismatch, counts as a wrong password.
    auto matches = assertions::bcrypt_matches(password, hash);
    return matches && *matches;
  };
  if (settings.checks) {
    auto checking = settings.checks->run_blocking(std::move(asker.address), std::move(verify),
                                                  std::move(asker.turn));
    co_return co_await std::move(checking);
  }
  // If the blocking call brings back no outcome, the login is refused.
  auto verifying = core::run_blocking(std::move(verify));
  auto outcome = co_await std::move(verifying);
  co_return outcome && *outcome;
}

asio::awaitable<LoginVerdict> password_file_user(const AuthSettings& settings, Asker asker,
                                                 std::string client_id, std::string username,
                                                 std::string password) {
  // No file and a file without users are different states: the first ends here with its own
  // warning, the second goes on to the lookup and ends as invalid authentication.
  if (!settings.password_file) {
    CORVANE_WARN(kBrokerTarget, "MQTT rejecting connection - no password file configured",
                 {"client_id", client_id}, {"username", username});
    co_return LoginVerdict::Refused;
  }
  auto it = settings.password_file->find(username);
  bool ok = false;
  if (it != settings.password_file->end()) {
    auto checking = bcrypt_check(settings, std::move(asker), it->second, std::move(password));
    const auto verdict = co_await std::move(checking);
    if (!verdict) co_return LoginVerdict::Busy;
    ok = *verdict;
  }
  if (ok) {
    CORVANE_INFO(kBrokerTarget, "MQTT allowing connection - valid auth", {"client_id", client_id},
                 {"username", username}, {"organization_uuid", username});
  } else {
    CORVANE_WARN(kBrokerTarget, "MQTT rejecting connection - invalid authentication",
                 {"client_id", client_id}, {"username", username});
  }
  co_return ok ? LoginVerdict::Admitted : LoginVerdict::Refused;
}

}  // namespace

// Builds the user table line by line. Malformed lines are skipped without a message, and spaces
// are kept as part of the name or the hash.
std::unordered_map<std::string, std::string> parse_password_file(std::string_view text) {
  std::unordered_map<std::string, std::string> users;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    // The file is read in binary mode, so a CRLF ending leaves a '\r' that would become part of
    // the hash and keep it from matching. A line of just '\r' turns empty and is skipped next.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only a "#" in the very first column marks a comment; an indented one is treated like any
    // other line.
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    // Skips a line without a colon and one with an empty user name, such as ":hash".
    if (colon == std::string::npos || colon == 0) continue;
    // Splits at the first colon: "sensor1:ab:cd" stores "ab:cd" for "sensor1". When a user appears
    // twice, the later line wins.
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return users;
}

// The environment and the password file are read at this call, so later edits to either have no
// effect on the settings returned.
AuthSettings read_auth_settings(bool managed) {
  AuthSettings settings;
  settings.managed = managed;
  settings.allow_anonymous = env::switch_on_exactly(env::raw_value("CX_MQTT_ALLOW_ANONYMOUS"));
  // An empty variable counts as unset and leaves `password_file` without a value.
  if (const char* path = std::getenv("CX_MQTT_PASSWORD_FILE"); path != nullptr && *path != '\0') {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      CORVANE_ERROR(kBrokerTarget, "MQTT password file cannot be read; no password is accepted",
                    {"path", std::string_view(path)});
      // An empty table rather than none: a file was configured, so logins fail as invalid
      // authentication and not as "no password file configured".
      settings.password_file.emplace();
    } else {
      std::ostringstream text;
      // For an empty file this insertion sets the fail bit of `text`, but str() still returns an
      // empty string and the table ends up empty.
      text << file.rdbuf();
      settings.password_file = parse_password_file(text.str());
    }
  }
  // Copies of these settings share this one object, so callbacks built from them count an
  // address's logins together. hardware_concurrency() may return 0 when the number of threads is
  // unknown.
  settings.checks =
      std::make_shared<LoginChecks>(read_login_check_limits(std::thread::hardware_concurrency()));
  return settings;
}

asio::awaitable<CredentialCheck> check_api_key(std::string api_key, std::string organization) {
  const auto* node_pool = postgres::control_plane_pool();
  if (node_pool == nullptr) co_return std::unexpected(CredentialRefusal::StoreUnavailable);
  // A login being checked is no organization's traffic yet: the checks share a part of the pool
  // of their own, so refused logins naming any organization cannot hold every connection.
  const auto pool = node_pool->for_owner(Owner::anonymous(kLoginCheckOwner));
  // Both texts must be valid UUIDs, since the casts in the statement fail on anything else and the
  // caller then gets StoreUnavailable rather than NotKnown.
  std::vector<boost::json::value> params{boost::json::value(api_key),
                                         boost::json::value(organization)};
  auto query = postgres::pg_query_json(
      pool,
      "SELECT uuid FROM cx_api_keys WHERE api_key = $1::uuid AND organization_uuid = $2::uuid",
      std::move(params));
  auto rows = co_await std::move(query);
  // A failed query says nothing about the key, so it must stay apart from an empty result.
  if (!rows) {
    CORVANE_WARN_THROTTLED(kBrokerTarget, "MQTT bad query", {"error", rows.error()});
    co_return std::unexpected(CredentialRefusal::StoreUnavailable);
  }
  // Zero rows covers both an unknown key and a key of another organization, because the statement
  // matches the two columns together.
  if (rows->size() != 1) co_return std::unexpected(CredentialRefusal::NotKnown);
  co_return CredentialCheck{};
}

// Tests run from cheapest to costliest, and their order matters. `settings` is held by reference
// across suspensions, so the caller keeps it alive until the verdict; `attempt` is taken by value
// and lives in the coroutine.
asio::awaitable<LoginVerdict> authenticate_client(const AuthSettings& settings,
                                                  LoginAttempt attempt) {
  std::string& client_id = attempt.client_id;
  std::string& username = attempt.username;
  std::string& password = attempt.password;
  Asker asker{std::move(attempt.client_address), std::move(attempt.turn)};
  CORVANE_TRACE(kBrokerTarget, "MQTT processing authentication", {"client_id", client_id},
                {"username", username}, {"username_length", username.size()},
                {"password_length", password.size()});
  // Must come before the mode and password rules, which would judge an internal client like any
  // other. A prefixed identifier with another password is not refused here but falls through to
  // those rules.
  if (internal_client(client_id, password)) {
    CORVANE_DEBUG(kBrokerTarget, "MQTT allowing internal client", {"client_id", client_id});
    co_return LoginVerdict::Admitted;
  }
  if (password.empty()) {
    if (!settings.managed) {
      if (settings.allow_anonymous) {
        CORVANE_INFO(kBrokerTarget, "MQTT anonymous connect admitted", {"client_id", client_id},
                     {"username", username});
        co_return LoginVerdict::Admitted;
      }
      CORVANE_WARN(kBrokerTarget, "MQTT rejecting anonymous connect - anonymous access is off",
                   {"client_id", client_id});
      co_return LoginVerdict::Refused;
    }
    // A UUID that parses is enough here; no lookup confirms that the organization exists. The
    // restriction to public topics is applied later by the broker, through its `anonymous_may_use`
    // setting.
    if (parse_uuid(username)) {
      CORVANE_INFO(kBrokerTarget, "MQTT anonymous connect (org, no password) — public-only",
                   {"client_id", client_id}, {"username", username});
      co_return LoginVerdict::Admitted;
    }
    CORVANE_WARN(kBrokerTarget, "MQTT rejecting anonymous connect - username is not an org UUID",
                 {"client_id", client_id});
    co_return LoginVerdict::Refused;
  }
  // From here on the password is not empty, and the mode alone picks the check.
  if (!settings.managed) {
    auto check = password_file_user(settings, std::move(asker), std::move(client_id),
                                     std::move(username), std::move(password));
    co_return co_await std::move(check);
  }
  auto check = managed_api_key(settings, std::move(asker), std::move(client_id),
                               std::move(username), std::move(password));
  co_return co_await std::move(check);
}

// The returned callback owns the settings through `shared`. Its coroutine reaches them through the
// callback object, so that object has to stay alive until the verdict is in.
AuthCallback make_auth_callback(mqtt_proxy::MqttProtocolVersion protocol, AuthSettings settings) {
  auto shared = std::make_shared<const AuthSettings>(std::move(settings));
  return [protocol, shared](LoginAttempt attempt) -> asio::awaitable<LoginVerdict> {
    const auto label = mqtt_proxy::display(protocol);
    // Copied because `attempt` is moved away before the result is logged.
    const std::string client_id = attempt.client_id;
    const std::string username = attempt.username;
    CORVANE_INFO(kBrokerTarget, "MQTT authentication attempt", {"protocol", label},
                 {"client_id", client_id}, {"username", username},
                 {"password_length", attempt.password.size()});
    auto deciding = authenticate_client(*shared, std::move(attempt));
    const auto verdict = co_await std::move(deciding);
    // `success` is false for Busy and Unavailable as well as for Refused; this line alone does not
    // tell them apart.
    CORVANE_INFO(kBrokerTarget, "MQTT authentication result", {"protocol", label},
                 {"client_id", client_id}, {"username", username},
                 {"success", verdict == LoginVerdict::Admitted});
    co_return verdict;
  };
}

}  // namespace corvane::mqtt
