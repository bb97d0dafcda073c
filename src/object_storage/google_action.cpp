#include "object_storage/google_action.hpp"

#include <chrono>

#include <boost/json.hpp>

#include "core/json_read.hpp"
#include "http_client/fetch.hpp"
#include "object_storage/google_auth.hpp"
#include "object_storage/google_storage.hpp"
#include "object_storage/rsa_signing.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;
namespace bj = boost::json;
using Failure = std::unexpected<std::string>;

asio::awaitable<std::expected<std::string, std::string>> google_create_token(
    const ServiceAccountKey& key, const config::CreateToken& settings,
    const StorageOptions& options) {
  TokenSettings token_settings;
  token_settings.audience = settings.audience;
  token_settings.scopes = settings.scopes.value_or(std::vector<std::string>{});
  token_settings.sub = settings.sub;
  token_settings.use_id_token = settings.use_id_token.value_or(false);
  auto provider = create_token_provider(key, std::move(token_settings), options);
  if (!provider) co_return Failure(std::move(provider.error()));
  auto op = (*provider)->token();
  auto token = co_await std::move(op);
  if (!token) co_return token;
  co_return "Bearer " + *token;
}

asio::awaitable<std::expected<std::string, std::string>> google_create_token_raw(
    ServiceAccountKey key, const config::CreateToken& settings, const StorageOptions& options) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) co_return Failure("the system clock is before 1970-01-01");
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string scope;
  for (const auto& s : settings.scopes.value_or(std::vector<std::string>{})) {
    scope += (scope.empty() ? "" : " ") + s;
  }
  if (!key.client_email) co_return Failure("the key has no client_email to issue the assertion");
  const bj::object header{{"typ", "JWT"}, {"alg", "RS256"}};
  const bj::object claims{{"iss", *key.client_email},
                          {"scope", scope},
                          {"aud", settings.audience.value_or("")},
                          {"exp", iat + 3600},
                          {"iat", iat}};
  auto assertion = rs256_jws(header, claims, key.private_key.value_or(""));
  if (!assertion) co_return Failure(std::move(assertion.error()));
  http_client::FetchRequest request;
  request.method = "POST";
  request.url = google_endpoints(options.env).token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                 *assertion;
  request.max_body = 1024 * 1024;
  auto op = http_client::fetch(std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return Failure("error sending request: " + answer.error().message);
  // Whatever the status: only an object with a text access_token is an answer.
  auto parsed = json::read_json(answer->body);
  const auto* object = parsed ? parsed->if_object() : nullptr;
  const auto* token = object ? object->if_contains("access_token") : nullptr;
  if (!token || !token->is_string()) co_return Failure("error decoding response body");
  co_return std::string(token->get_string());
}

asio::awaitable<std::expected<bj::value, std::string>> execute_google_action(
    const config::Google& google, std::shared_ptr<const config::GlobalConfig> global,
    const StorageOptions& options) {
  if (!google.credential) co_return Failure("google action: credential name not found");
  if (!global || !global->google_credentials) {
    co_return Failure("google action: unable to get global credentials");
  }
  auto found = global->google_credentials->find(*google.credential);
  if (found == global->google_credentials->end()) {
    co_return Failure("google action: unable to find credential");
  }
  const config::GoogleCredential credential = found->second;
  global.reset();
  auto load = load_google_credential(credential, options);
  auto key = co_await std::move(load);
  if (!key) co_return Failure(std::move(key.error()));
  if (google.get_signed_upload_url) {
    auto client = build_storage_client(*key, options);
    if (!client) co_return Failure(std::move(client.error()));
    auto url = google_get_signed_upload_url(*client, *google.get_signed_upload_url);
    if (!url) co_return Failure(std::move(url.error()));
    co_return bj::object{{"signed_upload_url", std::move(*url)}};
  }
  if (google.upload_object) {
    auto client = build_storage_client(*key, options);
    if (!client) co_return Failure(std::move(client.error()));
    auto op = google_upload_object(*client, *google.upload_object);
    auto stored = co_await std::move(op);
    if (!stored) co_return Failure(std::move(stored.error()));
    co_return bj::object{{"upload_object", std::move(*stored)}};
  }
  if (google.create_token) {
    auto op = google_create_token(*key, *google.create_token, options);
    auto token = co_await std::move(op);
    if (!token) co_return Failure(std::move(token.error()));
    co_return bj::value(bj::string(*token));
  }
  if (google.create_token_raw) {
    auto op = google_create_token_raw(std::move(*key), *google.create_token_raw, options);
    auto token = co_await std::move(op);
    if (!token) co_return Failure(std::move(token.error()));
    co_return bj::value(bj::string(*token));
  }
  co_return Failure("google action: unknown configuration");
}

}  // namespace corvane::object_storage
