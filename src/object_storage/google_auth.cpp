#include "object_storage/google_auth.hpp"

#include <unistd.h>

#include <chrono>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "core/byte_encoding.hpp"
#include "core/child_process.hpp"
#include "core/file_text.hpp"
#include "core/json_read.hpp"
#include "core/run_blocking.hpp"
#include "core/s3_address.hpp"
#include "core/hmac.hpp"
#include "core/sigv4.hpp"
#include "http_client/fetch.hpp"
#include "object_storage/rsa_signing.hpp"

extern char** environ;

namespace corvane::object_storage {

namespace asio = boost::asio;
namespace bj = boost::json;
using Text = std::expected<std::string, std::string>;
using Failure = std::unexpected<std::string>;

namespace {

constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view kTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr std::string_view kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
constexpr std::size_t kAnswerCap = 1024 * 1024;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

std::string member_text(const bj::value& v, std::string_view name) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(name) : nullptr;
  if (!m) return "";
  if (m->is_string()) return std::string(m->get_string());
  return bj::serialize(*m);
}

asio::awaitable<std::expected<http_client::FetchResponse, std::string>> send(
    http_client::FetchRequest request) {
  request.max_body = kAnswerCap;
  request.timeout = std::chrono::seconds(60);
  auto op = http_client::fetch(std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return Failure("http error: " + answer.error().message);
  co_return std::move(*answer);
}

asio::awaitable<std::expected<http_client::FetchResponse, std::string>> post_form(
    std::string url, std::vector<std::pair<std::string, std::string>> form,
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  http_client::FetchRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_body(form);
  auto op = send(std::move(request));
  co_return co_await std::move(op);
}

// One grant at a token endpoint: the form posted, the named token of the answer.
asio::awaitable<Text> grant(std::string url, std::vector<std::pair<std::string, std::string>> form,
                            std::string_view member);

// The named token of a token endpoint's answer.
Text token_from(const http_client::FetchResponse& answer, std::string_view member) {
  auto parsed = json::read_json(answer.body);
  if (answer.status < 200 || answer.status > 299) {
    const bj::value empty;
    const bj::value& body = parsed ? *parsed : empty;
    return Failure("Unexpected token response: status=" + std::to_string(answer.status) +
                   ", error=" + member_text(body, "error") +
                   ", description=" + member_text(body, "error_description"));
  }
  if (!parsed || !parsed->is_object()) return Failure("http error: error decoding response body");
  const auto* token = parsed->get_object().if_contains(member);
  if (!token || !token->is_string() || token->get_string().empty()) {
    return Failure("invalid authentication token");
  }
  return std::string(token->get_string());
}

asio::awaitable<Text> grant(std::string url, std::vector<std::pair<std::string, std::string>> form,
                            std::string_view member) {
  auto op = post_form(std::move(url), std::move(form));
  auto answer = co_await std::move(op);
  if (!answer) co_return Failure(std::move(answer.error()));
  co_return token_from(*answer, member);
}

Text sign_assertion(const ServiceAccountKey& key, bj::object header, bj::object claims) {
  if (!key.private_key) return Failure("Private Key is required");
  auto jws = rs256_jws(header, claims, *key.private_key);
  if (!jws) return Failure("jwt error: " + jws.error());
  return jws;
}

bj::object rs256_header(const ServiceAccountKey& key, bool with_key_id) {
  bj::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (with_key_id && key.private_key_id) header["kid"] = *key.private_key_id;
  return header;
}

// generateAccessToken or generateIdToken of the IAM credentials service.
asio::awaitable<Text> impersonate(std::string url, std::string bearer,
                                  std::vector<std::string> delegates, TokenSettings settings,
                                  std::int64_t lifetime_secs) {
  bj::array delegate_list;
  for (auto& d : delegates) delegate_list.emplace_back(d);
  bj::object body{{"delegates", std::move(delegate_list)}};
  if (settings.use_id_token) {
    if (!settings.audience) co_return Failure("No target_audience Found in the private claims");
    if (const auto at = url.rfind(":generateAccessToken"); at != std::string::npos) {
      url.replace(at, std::string_view(":generateAccessToken").size(), ":generateIdToken");
    }
    body["audience"] = *settings.audience;
    body["includeEmail"] = true;
  } else {
    bj::array scopes;
    for (auto& s : settings.scopes) scopes.emplace_back(s);
    if (scopes.empty()) scopes.emplace_back(kCloudPlatformScope);
    body["scope"] = std::move(scopes);
    body["lifetime"] = std::to_string(lifetime_secs) + "s";
  }
  http_client::FetchRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + bearer},
                     {"Content-Type", "application/json"}};
  request.body = bj::serialize(body);
  auto op = send(std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return Failure(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    co_return Failure("unexpected impersonation token response : status=" +
                      std::to_string(answer->status) + ", detail=" + answer->body);
  }
  auto parsed = json::read_json(answer->body);
  const std::string member = settings.use_id_token ? "token" : "accessToken";
  if (!parsed) co_return Failure("http error: error decoding response body");
  const std::string token = member_text(*parsed, member);
  if (token.empty()) co_return Failure("invalid authentication token");
  co_return token;
}

class ServiceAccountProvider final : public TokenProvider {
 public:
  ServiceAccountProvider(ServiceAccountKey key, TokenSettings settings, std::string token_url)
      : key_(std::move(key)), settings_(std::move(settings)), token_url_(std::move(token_url)) {}

  asio::awaitable<Text> token() const override {
    if (!key_.private_key) co_return Failure("Private Key is required");
    const std::int64_t iat = now_seconds();
    const std::string issuer = key_.client_email.value_or("");
    if (!settings_.use_id_token && settings_.audience) {
      // A self-signed JWT for the audience: no token endpoint involved.
      bj::object claims{{"iss", issuer}, {"sub", issuer}, {"aud", *settings_.audience},
                        {"iat", iat}, {"exp", iat + 3600}};
      co_return sign_assertion(key_, rs256_header(key_, true), std::move(claims));
    }
    bj::object claims{{"iss", issuer}};
    if (settings_.use_id_token) {
      if (!settings_.audience) co_return Failure("No target_audience Found in the private claims");
    } else {
      claims["scope"] = join(settings_.scopes, " ");
    }
    claims["aud"] = token_url_;
    claims["exp"] = iat + 3600;
    claims["iat"] = iat;
    if (settings_.sub) claims["sub"] = *settings_.sub;
    if (settings_.use_id_token) claims["target_audience"] = *settings_.audience;
    auto assertion = sign_assertion(key_, rs256_header(key_, true), std::move(claims));
    if (!assertion) co_return assertion;
    auto op = grant(token_url_,
                    {{"grant_type", std::string(kJwtBearer)}, {"assertion", std::move(*assertion)}},
                    settings_.use_id_token ? "id_token" : "access_token");
    co_return co_await std::move(op);
  }

 private:
  ServiceAccountKey key_;
  TokenSettings settings_;
  std::string token_url_;
};

class UserAccountProvider final : public TokenProvider {
 public:
  UserAccountProvider(ServiceAccountKey key, TokenSettings settings, std::string token_url)
      : key_(std::move(key)), settings_(std::move(settings)), token_url_(std::move(token_url)) {}

  asio::awaitable<Text> token() const override {
    auto op = grant(token_url_,
                    {{"client_id", key_.client_id.value_or("")},
                     {"client_secret", key_.client_secret.value_or("")},
                     {"grant_type", "refresh_token"},
                     {"refresh_token", *key_.refresh_token}},
                    settings_.use_id_token ? "id_token" : "access_token");
    co_return co_await std::move(op);
  }

 private:
  ServiceAccountKey key_;
  TokenSettings settings_;
  std::string token_url_;
};

class ImpersonatedProvider final : public TokenProvider {
 public:
  ImpersonatedProvider(std::shared_ptr<const TokenProvider> source, std::string url,
                       std::vector<std::string> delegates, TokenSettings settings)
      : source_(std::move(source)), url_(std::move(url)), delegates_(std::move(delegates)),
        settings_(std::move(settings)) {}

  asio::awaitable<Text> token() const override {
    auto source_op = source_->token();
    auto bearer = co_await std::move(source_op);
    if (!bearer) co_return bearer;
    auto op = impersonate(url_, std::move(*bearer), delegates_, settings_, 3600);
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<const TokenProvider> source_;
  std::string url_;
  std::vector<std::string> delegates_;
  TokenSettings settings_;
};

// ---- external accounts ----------------------------------------------------------------------

enum class SourceKind { File, Url, Executable, Aws };

std::string_view source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::File: return "credential_source.file";
    case SourceKind::Url: return "credential_source.url";
    case SourceKind::Executable: return "credential_source.executable";
    case SourceKind::Aws: break;
  }
  return "credential_source.environment_id";
}

std::unexpected<std::string> external(std::string cause) {
  return Failure("external account error : " + std::move(cause));
}

std::optional<std::string> text_of(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The subject token out of a source's raw answer, by the source's `format`.
Text formatted_subject(const bj::object& source, std::string raw) {
  const auto* format = source.if_contains("format");
  const auto* f = format ? format->if_object() : nullptr;
  const std::string type = f ? text_of(*f, "type").value_or("text") : "text";
  if (type == "text") return raw;
  if (type != "json") return external("unknown credential_source format type " + type);
  const auto field = f ? text_of(*f, "subject_token_field_name") : std::nullopt;
  if (!field) return external("credential_source.format needs subject_token_field_name");
  auto parsed = json::read_json(raw);
  if (!parsed || !parsed->is_object()) return external("the subject token source is not JSON");
  auto token = text_of(parsed->get_object(), *field);
  if (!token) return external("the subject token source has no " + *field);
  return *token;
}

std::vector<std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The e-mail of the service account an impersonation URL names ("...serviceAccounts/{email}:...").
std::string impersonated_email(std::string_view url) {
  const auto at = url.rfind("/serviceAccounts/");
  if (at == std::string_view::npos) return "";
  std::string_view rest = url.substr(at + 17);
  return std::string(rest.substr(0, rest.find(':')));
}

// The answer of an executable (or its output file): the token, or why it cannot be used.
Text executable_answer(std::string_view text, std::string_view token_type, bool needs_expiry) {
  auto parsed = json::read_json(text);
  if (!parsed || !parsed->is_object()) return external("the executable's answer is not JSON");
  const auto& o = parsed->get_object();
  const auto* version = o.if_contains("version");
  if (!version || !version->is_number() || version->to_number<double>() != 1) {
    return external("the executable's answer has no supported version");
  }
  const auto* success = o.if_contains("success");
  if (!success || !success->is_bool()) return external("the executable's answer has no success");
  if (!success->get_bool()) {
    return external("the executable failed: code=" + text_of(o, "code").value_or("") +
                    ", message=" + text_of(o, "message").value_or(""));
  }
  const auto type = text_of(o, "token_type");
  if (!type || *type != token_type) {
    return external("the executable's token_type does not match subject_token_type");
  }
  const auto* expiry = o.if_contains("expiration_time");
  if (expiry && expiry->is_number()) {
    if (expiry->to_number<double>() <= static_cast<double>(now_seconds())) {
      return external("the executable's token has expired");
    }
  } else if (needs_expiry) {
    return external("the executable's answer has no expiration_time");
  }
  const bool saml = token_type == "urn:ietf:params:oauth:token-type:saml2";
  auto token = text_of(o, saml ? "saml_response" : "id_token");
  if (!token || token->empty()) return external("the executable's answer holds no token");
  return *token;
}

class ExternalAccountProvider final : public TokenProvider {
 public:
  ExternalAccountProvider(ServiceAccountKey key, TokenSettings settings, SourceKind kind,
                          GoogleEndpoints endpoints, EnvLookup env)
      : key_(std::move(key)), settings_(std::move(settings)), kind_(kind),
        endpoints_(std::move(endpoints)), env_(std::move(env)) {}

  asio::awaitable<Text> token() const override {
    if (settings_.use_id_token && !key_.service_account_impersonation_url) {
      co_return external("identity tokens need service_account_impersonation_url");
    }
    auto subject_op = subject_token();
    auto subject = co_await std::move(subject_op);
    if (!subject) co_return subject;
    const bool impersonating = key_.service_account_impersonation_url.has_value();
    std::string scope = impersonating || settings_.scopes.empty()
                            ? std::string(kCloudPlatformScope)
                            : join(settings_.scopes, " ");
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", std::string(kTokenExchange)},
        {"audience", *key_.audience},
        {"scope", std::move(scope)},
        {"requested_token_type", std::string(kAccessTokenType)},
        {"subject_token", std::move(*subject)},
        {"subject_token_type", *key_.subject_token_type}};
    std::vector<std::pair<std::string, std::string>> headers;
    if (key_.client_id && key_.client_secret) {
      headers.emplace_back("Authorization",
                           "Basic " + base64::encode(*key_.client_id + ":" + *key_.client_secret));
    } else if (key_.workforce_pool_user_project) {
      form.emplace_back("options",
                        bj::serialize(bj::object{{"userProject", *key_.workforce_pool_user_project}}));
    }
    auto op = post_form(key_.token_url.value_or(endpoints_.sts_url), std::move(form),
                        std::move(headers));
    auto answer = co_await std::move(op);
    if (!answer) co_return Failure(std::move(answer.error()));
    auto access = token_from(*answer, "access_token");
    if (!access || !impersonating) co_return access;
    std::int64_t lifetime = 3600;
    if (key_.service_account_impersonation) {
      const auto* l = key_.service_account_impersonation->if_contains("token_lifetime_seconds");
      if (l && l->is_int64()) lifetime = l->get_int64();
    }
    auto imp = impersonate(*key_.service_account_impersonation_url, std::move(*access),
                           key_.delegates.value_or(std::vector<std::string>{}), settings_, lifetime);
    co_return co_await std::move(imp);
  }

 private:
  const bj::object& source() const { return *key_.credential_source; }

  asio::awaitable<Text> subject_token() const {
    switch (kind_) {
      case SourceKind::File: {
        const std::string path = *text_of(source(), "file");
        auto op = core::run_blocking([path] { return files::read_file_bytes(path); });
        auto read = co_await std::move(op);
        if (!read || !*read) {
          co_return external("cannot read credential_source.file: " +
                             (read ? read->error() : std::string("background task failed")));
        }
        co_return formatted_subject(source(), std::move(**read));
      }
      case SourceKind::Url: {
        http_client::FetchRequest request;
        request.url = *text_of(source(), "url");
        if (const auto* h = source().if_contains("headers"); h && h->is_object()) {
          for (const auto& [name, value] : h->get_object()) {
            if (value.is_string()) {
              request.headers.emplace_back(std::string(name), std::string(value.get_string()));
            }
          }
        }
        auto op = send(std::move(request));
        auto answer = co_await std::move(op);
        if (!answer) co_return external(answer.error());
        if (answer->status < 200 || answer->status > 299) {
          co_return external("Server responded with error status is " +
                             std::to_string(answer->status));
        }
        co_return formatted_subject(source(), std::move(answer->body));
      }
      case SourceKind::Executable: {
        auto op = run_executable();
        co_return co_await std::move(op);
      }
      case SourceKind::Aws: break;
    }
    auto op = aws_subject_token();
    co_return co_await std::move(op);
  }

  asio::awaitable<Text> run_executable() const {
    const auto& exe = source().at("executable").as_object();
    const auto command = text_of(exe, "command");
    const auto argv = command ? split_words(*command) : std::vector<std::string>{};
    if (argv.empty()) co_return external("credential_source.executable needs a command");
    std::int64_t timeout_ms = 30000;
    if (const auto* t = exe.if_contains("timeout_millis"); t && t->is_int64()) {
      timeout_ms = t->get_int64();
      if (timeout_ms < 5000 || timeout_ms > 120000) {
        co_return external("timeout_millis must be between 5000 and 120000");
      }
    }
    const auto output_file = text_of(exe, "output_file");
    const std::string& token_type = *key_.subject_token_type;
    if (output_file) {
      // A token the executable left in its output file is used while it is valid.
      auto read_op =
          core::run_blocking([path = *output_file] { return files::read_file_bytes(path); });
      auto read = co_await std::move(read_op);
      if (read && *read && !(*read)->empty()) {
        auto cached = executable_answer(**read, token_type, true);
        if (cached) co_return cached;
      }
    }
    process::ChildOptions options;
    options.argv = argv;
    options.deadline = std::chrono::milliseconds(timeout_ms);
    options.output_cap = 1024 * 1024;
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
    environment.push_back("GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=" + *key_.audience);
    environment.push_back("GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" + token_type);
    environment.push_back("GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0");
    if (key_.service_account_impersonation_url) {
      environment.push_back("GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" +
                            impersonated_email(*key_.service_account_impersonation_url));
    }
    if (output_file) environment.push_back("GOOGLE_EXTERNAL_ACCOUNT_OUTPUT_FILE=" + *output_file);
    options.environment = std::move(environment);
    auto op = process::run_child(std::move(options));
    auto exit = co_await std::move(op);
    if (!exit) co_return external("the executable did not run: " + exit.error().message);
    if (exit->exit_code != 0) {
      co_return external("the executable exited with status " + std::to_string(exit->exit_code));
    }
    co_return executable_answer(exit->out, token_type, output_file.has_value());
  }

  // The address is the task's own: callers pass one they build in the call.
  asio::awaitable<std::expected<std::string, std::string>> metadata_get(
      std::string url, const std::optional<std::string>& session) const {
    http_client::FetchRequest request;
    request.url = url;
    if (session) request.headers.emplace_back("x-aws-ec2-metadata-token", *session);
    request.timeout = std::chrono::seconds(5);
    auto op = send(std::move(request));
    auto answer = co_await std::move(op);
    if (!answer) co_return Failure(answer.error());
    if (answer->status != 200) co_return Failure(url + " answered status " + std::to_string(answer->status));
    co_return std::move(answer->body);
  }

  // A GetCallerIdentity request signed with the AWS credentials of the environment or the
  // metadata service, serialised as Google's security token service reads it.
  asio::awaitable<Text> aws_subject_token() const {
    const auto& s = source();
    const auto env = [&](const char* name) { return env_value(env_, name); };
    std::optional<std::string> session;
    auto needs_metadata = !env("AWS_REGION") && !env("AWS_DEFAULT_REGION");
    needs_metadata = needs_metadata || !env("AWS_ACCESS_KEY_ID") || !env("AWS_SECRET_ACCESS_KEY");
    if (needs_metadata) {
      if (auto token_url = text_of(s, "imdsv2_session_token_url")) {
        http_client::FetchRequest request;
        request.method = "PUT";
        request.url = *token_url;
        request.body = "";
        request.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "300"}};
        auto op = send(std::move(request));
        auto answer = co_await std::move(op);
        if (!answer || answer->status != 200) co_return external("the IMDSv2 session token failed");
        session = answer->body;
      }
    }
    std::string region;
    if (auto r = env("AWS_REGION")) region = *r;
    else if (auto d = env("AWS_DEFAULT_REGION")) region = *d;
    else if (auto region_url = text_of(s, "region_url")) {
      auto op = metadata_get(*region_url, session);
      auto zone = co_await std::move(op);
      if (!zone || zone->empty()) co_return external("cannot read the AWS region");
      region = zone->substr(0, zone->size() - 1);  // the zone's letter dropped
    } else {
      co_return external("no AWS region: set AWS_REGION or credential_source.region_url");
    }
    sigv4::Credentials keys;
    if (env("AWS_ACCESS_KEY_ID") && env("AWS_SECRET_ACCESS_KEY")) {
      keys = {*env("AWS_ACCESS_KEY_ID"), *env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
    } else if (auto url = text_of(s, "url")) {
      auto role_op = metadata_get(*url, session);
      auto role = co_await std::move(role_op);
      if (!role || role->empty()) co_return external("cannot read the AWS role name");
      const std::string name = role->substr(0, role->find('\n'));
      auto creds_op = metadata_get(*url + "/" + name, session);
      auto creds = co_await std::move(creds_op);
      if (!creds) co_return external("cannot read the AWS credentials");
      auto parsed = json::read_json(*creds);
      const auto* o = parsed ? parsed->if_object() : nullptr;
      auto id = o ? text_of(*o, "AccessKeyId") : std::nullopt;
      auto secret = o ? text_of(*o, "SecretAccessKey") : std::nullopt;
      if (!id || !secret) co_return external("the AWS credentials answer has no key pair");
      keys = {*id, *secret, o ? text_of(*o, "Token") : std::nullopt};
    } else {
      co_return external("no AWS credentials: set AWS_ACCESS_KEY_ID or credential_source.url");
    }
    std::string verify = text_of(s, "regional_cred_verification_url").value_or("");
    if (const auto at = verify.find("{region}"); at != std::string::npos) verify.replace(at, 8, region);
    const auto query_at = verify.find('?');
    auto endpoint = s3::parse_endpoint(verify.substr(0, query_at));
    if (!endpoint) co_return external("regional_cred_verification_url is not a URL");
    sigv4::Request request;
    request.method = "POST";
    request.host = endpoint->authority;
    request.path = endpoint->base_path.empty() ? "/" : endpoint->base_path;
    if (query_at != std::string::npos) {
      std::string_view q = std::string_view(verify).substr(query_at + 1);
      while (!q.empty()) {
        const auto amp = q.find('&');
        const auto pair = q.substr(0, amp);
        const auto eq = pair.find('=');
        request.query.emplace_back(std::string(pair.substr(0, eq)),
                                   eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      }
    }
    request.headers = {{"x-goog-cloud-target-resource", *key_.audience}};
    auto added = sigv4::sign_headers(request, crypto::sha256_hex(""), keys, {region, "sts"},
                                     std::time(nullptr), false);
    std::map<std::string, std::string> headers = {{"host", request.host},
                                                  {"x-goog-cloud-target-resource", *key_.audience}};
    for (auto& [name, value] : added) headers[name] = value;
    bj::array list;
    for (auto& [name, value] : headers) list.push_back(bj::object{{"key", name}, {"value", value}});
    const bj::object token{{"headers", std::move(list)}, {"method", "POST"}, {"url", verify}};
    co_return percent_encode(bj::serialize(token), true);
  }

  ServiceAccountKey key_;
  TokenSettings settings_;
  SourceKind kind_;
  GoogleEndpoints endpoints_;
  EnvLookup env_;
};

std::expected<std::shared_ptr<const TokenProvider>, std::string> external_account(
    const ServiceAccountKey& key, TokenSettings settings, const StorageOptions& options) {
  if (!key.audience) return external("missing `audience`");
  if (!key.subject_token_type) return external("missing `subject_token_type`");
  if (!key.credential_source) return external("missing `credential_source`");
  const auto& source = *key.credential_source;
  SourceKind kind;
  if (source.contains("environment_id")) {
    const auto id = text_of(source, "environment_id").value_or("");
    if (!id.starts_with("aws")) return external("unsupported environment_id " + id);
    kind = SourceKind::Aws;
  } else if (source.contains("executable")) {
    if (!source.at("executable").is_object()) return external("invalid credential_source.executable");
    kind = SourceKind::Executable;
  } else if (text_of(source, "file")) {
    kind = SourceKind::File;
  } else if (text_of(source, "url")) {
    kind = SourceKind::Url;
  } else {
    return external("credential_source needs file, url, executable or environment_id");
  }
  if (options.refuses_node_identity()) {
    // Each source reads the node's files, network position, programs or AWS identity.
    return external(std::string(source_name(kind)) +
                    " takes its subject token from the node, and a run on this node never uses "
                    "the node's own credentials (its environment, files or the instance's "
                    "metadata)");
  }
  if (kind == SourceKind::Executable &&
      options.env("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES").value_or("") != "1") {
    return external("executables need GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1");
  }
  return std::make_shared<const ExternalAccountProvider>(key, std::move(settings), kind,
                                                         google_endpoints(options.env),
                                                         options.env);
}

std::string setting(const EnvLookup& env, const char* name, std::string fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : std::move(fallback);
}

}  // namespace

GoogleEndpoints google_endpoints(const EnvLookup& env) {
  GoogleEndpoints e;
  e.token_url = setting(env, "CORVANE__GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
  std::string storage = "https://storage.googleapis.com";
  if (auto host = env("STORAGE_EMULATOR_HOST"); host && !host->empty()) {
    storage = host->find("://") == std::string::npos ? "http://" + *host : *host;
  }
  e.storage_url = setting(env, "CORVANE__GOOGLE_STORAGE_URL", storage);
  while (!e.storage_url.empty() && e.storage_url.back() == '/') e.storage_url.pop_back();
  e.iam_credentials_url = setting(env, "CORVANE__GOOGLE_IAM_CREDENTIALS_URL",
                                  "https://iamcredentials.googleapis.com");
  e.sts_url = setting(env, "CORVANE__GOOGLE_STS_URL", "https://sts.googleapis.com/v1/token");
  return e;
}

std::expected<std::shared_ptr<const TokenProvider>, std::string> create_token_provider(
    const ServiceAccountKey& key, TokenSettings settings, const StorageOptions& options) {
  const GoogleEndpoints endpoints = google_endpoints(options.env);
  if (key.type == "service_account") {
    if (!settings.use_id_token && !settings.audience && settings.scopes.empty()) {
      return std::unexpected(std::string("scopes is required if the audience is none"));
    }
    return std::make_shared<const ServiceAccountProvider>(
        key, std::move(settings), key.token_uri.value_or(endpoints.token_url));
  }
  if (key.type == "authorized_user") {
    if (!key.refresh_token) {
      return std::unexpected(std::string("refresh token is required for user account credentials"));
    }
    return std::make_shared<const UserAccountProvider>(key, std::move(settings),
                                                       key.token_uri.value_or(endpoints.token_url));
  }
  if (key.type == "impersonated_service_account") {
    if (!key.service_account_impersonation_url) {
      return std::unexpected(std::string("json error: missing field `service_account_impersonation_url`"));
    }
    if (!key.source_credentials) {
      return std::unexpected(std::string("json error: missing field `source_credentials`"));
    }
    auto source_key = service_account_key_from(*key.source_credentials);
    if (!source_key) return std::unexpected(source_key.error());
    if (source_key->type == "impersonated_service_account") {
      return std::unexpected("unsupported account " + source_key->type);
    }
    TokenSettings source_settings;
    source_settings.scopes = {std::string(kCloudPlatformScope)};
    auto source = create_token_provider(*source_key, std::move(source_settings), options);
    if (!source) return source;
    return std::make_shared<const ImpersonatedProvider>(
        std::move(*source), *key.service_account_impersonation_url,
        key.delegates.value_or(std::vector<std::string>{}), std::move(settings));
  }
  if (key.type == "external_account") return external_account(key, std::move(settings), options);
  return std::unexpected("unsupported account " + key.type);
}

}  // namespace corvane::object_storage
