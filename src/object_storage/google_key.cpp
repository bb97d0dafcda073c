/*
 * Turns a Google credential document into a ServiceAccountKey and renders such a key as text with
 * its secret fields masked. Loading picks the inline text or the file, parsing makes sure the text
 * holds a JSON object, and the field reader then copies the known members through two small typed
 * helpers. Failures travel back as plain strings and the first one ends the work, so a caller gets
 * a complete key or none. Nothing is shared between calls.
 */
#include "object_storage/google_key.hpp"


#include <boost/json.hpp>

#include "core/file_text.hpp"
#include "core/json_read.hpp"
#include "core/run_blocking.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;
namespace bj = boost::json;
using Failure = std::unexpected<std::string>;

namespace {

// Puts one prefix on syntax errors and shape errors alike, so callers see both as the same kind of
// failure.
std::unexpected<std::string> json_error(std::string message) {
  return Failure("json error: " + std::move(message));
}

// A member read into an optional text; null counts as absent.
std::expected<void, std::string> text_member(const bj::object& o, std::string_view name,
                                             std::optional<std::string>& into) {
  const auto* v = o.if_contains(name);
  // Success with `into` untouched: the caller tells an absent member from a present one by testing
  // the optional, not the result.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return json_error("invalid type for `" + std::string(name) + "`: expected a string");
  }
  into = std::string(v->get_string());
  return {};
}

// Follows the same contract as text_member. The nested object is copied whole and its own members
// are not checked here.
std::expected<void, std::string> object_member(const bj::object& o, std::string_view name,
                                               std::optional<bj::object>& into) {
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) {
    return json_error("invalid type for `" + std::string(name) + "`: expected an object");
  }
  into = v->get_object();
  return {};
}

}  // namespace

// Checks `type` first, then the texts, the objects and `delegates`, so a document with several bad
// members reports the first in that order. Members not listed here are ignored. For example, a
// `type` of "x" with a `client_id` of 5 gives "json error: invalid type for `client_id`: expected
// a string".
std::expected<ServiceAccountKey, std::string> service_account_key_from(const bj::object& o) {
  ServiceAccountKey key;
  std::optional<std::string> type;
  if (auto r = text_member(o, "type", type); !r) return std::unexpected(r.error());
  // The one member a document must have. A null `type` also lands here, while an empty text
  // passes.
  if (!type) return json_error("missing field `type`");
  key.type = std::move(*type);
  // The pointers lead into the local `key`, so the table must not outlive it. A new text field
  // needs a row here and an add() call in printable.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"client_email", &key.client_email},
      {"private_key", &key.private_key},
      {"project_id", &key.project_id},
      {"private_key_id", &key.private_key_id},
      {"auth_uri", &key.auth_uri},
      {"token_uri", &key.token_uri},
      {"client_id", &key.client_id},
      {"client_secret", &key.client_secret},
      {"refresh_token", &key.refresh_token},
      {"audience", &key.audience},
      {"subject_token_type", &key.subject_token_type},
      {"token_url", &key.token_url},
      {"token_info_url", &key.token_info_url},
      {"service_account_impersonation_url", &key.service_account_impersonation_url},
      {"quota_project_id", &key.quota_project_id},
      {"workforce_pool_user_project", &key.workforce_pool_user_project},
  };
  for (const auto& [name, into] : texts) {
    if (auto r = text_member(o, name, *into); !r) return std::unexpected(r.error());
  }
  const std::pair<const char*, std::optional<bj::object>*> objects[] = {
      {"service_account_impersonation", &key.service_account_impersonation},
      {"credential_source", &key.credential_source},
      {"source_credentials", &key.source_credentials},
  };
  for (const auto& [name, into] : objects) {
    if (auto r = object_member(o, name, *into); !r) return std::unexpected(r.error());
  }
  if (const auto* d = o.if_contains("delegates"); d && !d->is_null()) {
    if (!d->is_array()) return json_error("invalid type for `delegates`: expected a list");
    // Engaged before the loop so that an empty list stays distinct from an absent one: [] gives an
    // empty vector, not nullopt.
    key.delegates.emplace();
    for (const auto& e : d->get_array()) {
      // A null element is an error, unlike a null member, which counts as absent.
      if (!e.is_string()) return json_error("invalid type for `delegates`: expected strings");
      key.delegates->emplace_back(e.get_string());
    }
  }
  return key;
}

std::expected<ServiceAccountKey, std::string> parse_service_account_key(std::string_view text) {
  auto parsed = json::read_json(text);
  if (!parsed) return json_error(parsed.error().text());
  if (!parsed->is_object()) return json_error("invalid type: expected a credential object");
  return service_account_key_from(parsed->get_object());
}

asio::awaitable<std::expected<ServiceAccountKey, std::string>> load_google_credential(
    const config::GoogleCredential& credential, const StorageOptions& options) {
  // Inline text wins when both are set, and a text that fails to parse does not fall back to the
  // file.
  if (credential.json) co_return parse_service_account_key(*credential.json);
  if (!credential.file) co_return Failure("file or json should be defined for authentication");
  if (options.refuses_node_identity()) {
    // A tenant's configuration must not read the node's files.
    co_return Failure("google credential `file` is a file of the node, and a run on this node "
                      "never uses the node's own credentials (its environment, files or the "
                      "instance's metadata): give the key document as `json`");
  }
  // The job gets its own copy of the path, so it does not depend on the caller's credential while
  // it runs.
  auto op = core::run_blocking([path = *credential.file] { return files::read_file_bytes(path); });
  auto read = co_await std::move(op);
  const std::string why = "GOOGLE_APPLICATION_CREDENTIALS or default credentials is required: ";
  // Two layers can fail: the outer result says whether the background job completed, the inner one
  // whether the file could be read.
  if (!read) co_return Failure(why + "background task failed");
  if (!*read) co_return Failure(why + read->error());
  co_return parse_service_account_key(**read);
}

std::string printable(const ServiceAccountKey& key) {
  std::string out = "ServiceAccountKey { type: " + key.type;
  // Appends one member, choosing the format from the value's type at compile time. A key with a
  // private key and project "p" prints as "ServiceAccountKey { type: service_account, private_key:
  // <redacted>, project_id: p }".
  auto add = [&](const char* name, const auto& value, bool secret) {
    if (!value) return;
    out += ", ";
    out += name;
    out += ": ";
    // Tested before the type branches, so a secret's value is never formatted, only its presence
    // shown.
    if (secret) {
      out += "<redacted>";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>) {
      out += *value;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bj::object>) {
      out += bj::serialize(*value);
    } else {
      std::string list;
      for (const auto& d : *value) list += (list.empty() ? "" : ", ") + d;
      out += "[" + list + "]";
    }
  };
  add("client_email", key.client_email, false);
  // The flag alone decides masking; nothing is inferred from the name, so a new secret field must
  // pass true.
  add("private_key", key.private_key, true);
  add("project_id", key.project_id, false);
  add("private_key_id", key.private_key_id, false);
  add("auth_uri", key.auth_uri, false);
  add("token_uri", key.token_uri, false);
  add("client_id", key.client_id, false);
  add("client_secret", key.client_secret, true);
  add("refresh_token", key.refresh_token, true);
  add("audience", key.audience, false);
  add("subject_token_type", key.subject_token_type, false);
  add("token_url", key.token_url, false);
  add("token_info_url", key.token_info_url, false);
  add("service_account_impersonation_url", key.service_account_impersonation_url, false);
  add("quota_project_id", key.quota_project_id, false);
  add("workforce_pool_user_project", key.workforce_pool_user_project, false);
  add("service_account_impersonation", key.service_account_impersonation, false);
  add("delegates", key.delegates, false);
  // A credential source may carry headers with tokens; a source credential is a whole key.
  add("credential_source", key.credential_source, true);
  add("source_credentials", key.source_credentials, true);
  return out + " }";
}

std::ostream& operator<<(std::ostream& out, const ServiceAccountKey& key) {
  return out << printable(key);
}

}  // namespace corvane::object_storage
