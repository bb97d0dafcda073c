#include "object_storage/aws_credentials.hpp"

#include <chrono>
#include <set>

#include <boost/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/child_process.hpp"
#include "core/file_text.hpp"
#include "core/hmac.hpp"
#include "core/json_read.hpp"
#include "core/run_blocking.hpp"
#include "core/s3_address.hpp"
#include "core/xml_json.hpp"
#include "http_client/fetch.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;
namespace bj = boost::json;
using Creds = std::expected<sigv4::Credentials, std::string>;
using Failure = std::unexpected<std::string>;

namespace {

constexpr int kMaxProfileDepth = 5;

asio::awaitable<std::optional<std::string>> read_file_async(std::string path) {
  auto op = core::run_blocking([path] { return files::read_file_bytes(path); });
  auto result = co_await std::move(op);
  if (!result || !*result) co_return std::nullopt;
  co_return std::move(**result);
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

const bj::string* member_text(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

// {"AccessKeyId", "SecretAccessKey", "Token" or "SessionToken"}: the container, instance
// metadata and credential-process form.
Creds json_credentials(std::string_view body, std::string_view source) {
  auto parsed = json::read_json(body);
  if (!parsed || !parsed->is_object()) {
    return Failure(std::string(source) + ": the answer is not a JSON object");
  }
  const auto& o = parsed->get_object();
  const auto* id = member_text(o, "AccessKeyId");
  const auto* secret = member_text(o, "SecretAccessKey");
  if (!id || !secret || id->empty() || secret->empty()) {
    return Failure(std::string(source) + ": the answer has no AccessKeyId and SecretAccessKey");
  }
  sigv4::Credentials c{std::string(*id), std::string(*secret), std::nullopt};
  if (const auto* t = member_text(o, "Token")) c.session_token = std::string(*t);
  else if (const auto* t2 = member_text(o, "SessionToken")) c.session_token = std::string(*t2);
  if (c.session_token && c.session_token->empty()) c.session_token.reset();
  return c;
}

// The Credentials element of an STS answer, or the service's error code and message.
Creds sts_credentials(const http_client::FetchResponse& answer, std::string_view action) {
  auto doc = xml::xml_to_json(answer.body, xml::XmlTexts::Trimmed);
  auto at = [](const bj::value* v, std::string_view name) -> const bj::value* {
    return v && v->is_object() ? v->get_object().if_contains(name) : nullptr;
  };
  if (answer.status < 200 || answer.status > 299) {
    std::string code = "status " + std::to_string(answer.status);
    if (doc) {
      const auto* error = at(at(&*doc, "ErrorResponse"), "Error");
      const auto* c = at(error, "Code");
      const auto* m = at(error, "Message");
      if (c && c->is_string()) code = std::string(c->get_string());
      if (m && m->is_string()) code += ": " + std::string(m->get_string());
    }
    return Failure("sts " + std::string(action) + " refused: " + code);
  }
  if (!doc) return Failure("sts " + std::string(action) + ": the answer is not XML");
  const auto* result = at(at(&*doc, std::string(action) + "Response"), std::string(action) + "Result");
  const auto* c = at(result, "Credentials");
  const auto* id = at(c, "AccessKeyId");
  const auto* secret = at(c, "SecretAccessKey");
  const auto* token = at(c, "SessionToken");
  if (!id || !secret || !id->is_string() || !secret->is_string()) {
    return Failure("sts " + std::string(action) + ": the answer has no credentials");
  }
  sigv4::Credentials out{std::string(id->get_string()), std::string(secret->get_string()),
                         std::nullopt};
  if (token && token->is_string()) out.session_token = std::string(token->get_string());
  return out;
}

std::string form_body(const sigv4::QueryList& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

std::string session_name() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "corvane-" + std::to_string(ms);
}

struct StsTarget {
  std::string url;
  std::string region;
};

StsTarget sts_target(const AwsSources& sources) {
  auto region = env_value(sources.env, "AWS_REGION");
  if (!region) region = env_value(sources.env, "AWS_DEFAULT_REGION");
  if (!region) region = sources.files.get("region");
  StsTarget target;
  target.region = region.value_or("us-east-1");
  if (auto override_url = aws_endpoint_override(sources, "STS")) {
    target.url = *override_url;
  } else if (region && s3::valid_region(*region)) {
    target.url = "https://sts." + *region + ".amazonaws.com";
  } else {
    target.url = "https://sts.amazonaws.com";
  }
  if (!target.url.empty() && target.url.back() != '/') target.url += '/';
  return target;
}

asio::awaitable<Creds> web_identity(const AwsSources& sources, std::string role_arn,
                                    std::string token_file, std::optional<std::string> session) {
  auto op = read_file_async(token_file);
  auto token = co_await std::move(op);
  if (!token) co_return Failure("web identity: cannot read the token file");
  const StsTarget target = sts_target(sources);
  http_client::FetchRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  request.body = form_body({{"Action", "AssumeRoleWithWebIdentity"},
                            {"Version", "2011-06-15"},
                            {"RoleArn", role_arn},
                            {"RoleSessionName", session.value_or(session_name())},
                            {"WebIdentityToken", trimmed(*token)}});
  request.timeout = std::chrono::seconds(30);
  request.reach = core::Reach::Node;
  auto send = http_client::fetch(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return Failure("web identity: " + answer.error().message);
  co_return sts_credentials(*answer, "AssumeRoleWithWebIdentity");
}

asio::awaitable<Creds> assume_role(const AwsSources& sources, const sigv4::Credentials& source,
                                   const AwsProfile& profile) {
  const StsTarget target = sts_target(sources);
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = profile.find(key);
    if (it == profile.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  sigv4::QueryList form = {{"Action", "AssumeRole"},
                           {"Version", "2011-06-15"},
                           {"RoleArn", *get("role_arn")},
                           {"RoleSessionName", get("role_session_name").value_or(session_name())}};
  if (auto id = get("external_id")) form.emplace_back("ExternalId", *id);
  if (auto d = get("duration_seconds")) form.emplace_back("DurationSeconds", *d);
  const std::string body = form_body(form);
  auto endpoint = s3::parse_endpoint(target.url);
  if (!endpoint) co_return Failure("assume role: the STS endpoint is not a URL");
  sigv4::Request to_sign;
  to_sign.method = "POST";
  to_sign.host = endpoint->authority;
  to_sign.path = endpoint->base_path.empty() ? "/" : endpoint->base_path + "/";
  to_sign.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  http_client::FetchRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers = to_sign.headers;
  for (auto& h : sigv4::sign_headers(to_sign, crypto::sha256_hex(body), source,
                                     {target.region, "sts"}, std::time(nullptr), false)) {
    request.headers.push_back(std::move(h));
  }
  request.body = body;
  request.timeout = std::chrono::seconds(30);
  request.reach = core::Reach::Node;
  auto send = http_client::fetch(std::move(request));
  auto answer = co_await std::move(send);
  if (!answer) co_return Failure("assume role: " + answer.error().message);
  co_return sts_credentials(*answer, "AssumeRole");
}

asio::awaitable<Creds> credential_process(std::string command) {
  process::ChildOptions options;
  // The command line of the node's own configuration file, run as a shell would.
  options.argv = {"/bin/sh", "-c", std::move(command)};
  options.deadline = std::chrono::seconds(60);
  options.output_cap = 1024 * 1024;
  auto op = process::run_child(std::move(options));
  auto exit = co_await std::move(op);
  if (!exit) co_return Failure("credential_process: " + exit.error().message);
  if (exit->exit_code != 0) {
    co_return Failure("credential_process: exited with status " + std::to_string(exit->exit_code));
  }
  co_return json_credentials(exit->out, "credential_process");
}

struct Imds {
  std::string endpoint;
  std::chrono::milliseconds timeout{1000};
  int attempts = 1;
  bool disabled = false;
};

Imds imds_settings(const AwsSources& sources) {
  Imds imds;
  imds.disabled = aws_flag(sources.env("AWS_EC2_METADATA_DISABLED"));
  if (auto e = aws_setting(sources.env, sources.files, "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                           "ec2_metadata_service_endpoint")) {
    imds.endpoint = *e;
  } else {
    auto mode = aws_setting(sources.env, sources.files, "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
                            "ec2_metadata_service_endpoint_mode");
    const bool v6 = mode && (*mode == "IPv6" || *mode == "ipv6");
    imds.endpoint = v6 ? "http://[fd00:ec2::254]" : "http://169.254.169.254";
  }
  while (!imds.endpoint.empty() && imds.endpoint.back() == '/') imds.endpoint.pop_back();
  auto number = [](const std::optional<std::string>& v, double fallback) {
    if (!v) return fallback;
    try {
      const double d = std::stod(*v);
      return d > 0 ? d : fallback;
    } catch (...) {
      return fallback;
    }
  };
  imds.timeout = std::chrono::milliseconds(static_cast<long long>(
      1000 * number(aws_setting(sources.env, sources.files, "AWS_METADATA_SERVICE_TIMEOUT",
                                "metadata_service_timeout"),
                    1)));
  imds.attempts = static_cast<int>(
      number(aws_setting(sources.env, sources.files, "AWS_METADATA_SERVICE_NUM_ATTEMPTS",
                         "metadata_service_num_attempts"),
             1));
  return imds;
}

// One request to the metadata service, tried `attempts` times on transport failures.
asio::awaitable<std::expected<http_client::FetchResponse, std::string>> imds_request(
    const Imds& imds, std::string method, std::string path,
    std::vector<std::pair<std::string, std::string>> headers) {
  std::string last;
  for (int attempt = 0; attempt < std::max(1, imds.attempts); ++attempt) {
    http_client::FetchRequest request;
    request.method = method;
    request.url = imds.endpoint + path;
    request.headers = headers;
    if (method == "PUT") request.body = "";
    request.timeout = imds.timeout;
    request.max_body = 64 * 1024;
    request.reach = core::Reach::Node;
    auto op = http_client::fetch(std::move(request));
    auto answer = co_await std::move(op);
    if (answer) co_return std::move(*answer);
    last = answer.error().message;
  }
  co_return std::unexpected(std::move(last));
}

// The session token of IMDSv2.
asio::awaitable<std::expected<std::string, std::string>> imds_token(const Imds& imds) {
  auto op = imds_request(imds, "PUT", "/latest/api/token",
                         {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected("instance metadata: " + answer.error());
  if (answer->status != 200 || answer->body.empty()) {
    co_return std::unexpected("instance metadata: the token request answered status " +
                              std::to_string(answer->status));
  }
  co_return answer->body;
}

asio::awaitable<std::expected<std::string, std::string>> imds_get(const Imds& imds,
                                                                  const std::string& token,
                                                                  std::string path) {
  auto op = imds_request(imds, "GET", std::move(path), {{"x-aws-ec2-metadata-token", token}});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected("instance metadata: " + answer.error());
  if (answer->status != 200) {
    co_return std::unexpected("instance metadata: status " + std::to_string(answer->status));
  }
  co_return answer->body;
}

asio::awaitable<Creds> instance_metadata(const AwsSources& sources) {
  const Imds imds = imds_settings(sources);
  if (imds.disabled) co_return Failure("instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
  auto token_op = imds_token(imds);
  auto token = co_await std::move(token_op);
  if (!token) co_return Failure(token.error());
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto role_op = imds_get(imds, *token, base);
  auto roles = co_await std::move(role_op);
  if (!roles) co_return Failure(roles.error());
  const std::string role = trimmed(roles->substr(0, roles->find('\n')));
  if (role.empty()) co_return Failure("instance metadata: no instance profile role");
  auto creds_op = imds_get(imds, *token, base + percent_encode(role));
  auto body = co_await std::move(creds_op);
  if (!body) co_return Failure(body.error());
  co_return json_credentials(*body, "instance metadata");
}

bool allowed_container_host(std::string_view host) {
  static const std::set<std::string_view> kHosts = {
      "localhost", "127.0.0.1", "[::1]", "169.254.170.2", "169.254.170.23", "[fd00:ec2::23]"};
  return kHosts.contains(host) || host.starts_with("127.");
}

asio::awaitable<Creds> container(const AwsSources& sources) {
  std::string url;
  if (auto relative = env_value(sources.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    url = "http://169.254.170.2" + *relative;
  } else if (auto full = env_value(sources.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto endpoint = s3::parse_endpoint(full->substr(0, full->find('?')));
    // Plain HTTP only to this machine or the container agents' own addresses.
    if (!endpoint || (endpoint->scheme == "http" && !allowed_container_host(endpoint->host_name))) {
      co_return Failure("container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must be https "
                        "or name a loopback or container-agent address");
    }
    url = *full;
  } else {
    co_return Failure("container credentials: not configured");
  }
  http_client::FetchRequest request;
  request.url = url;
  std::optional<std::string> token;
  if (auto file = env_value(sources.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto op = read_file_async(*file);
    token = co_await std::move(op);
    if (!token) co_return Failure("container credentials: cannot read the authorization token file");
    *token = trimmed(*token);
  } else {
    token = env_value(sources.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  if (token) {
    if (token->find_first_of("\r\n") != std::string::npos) {
      co_return Failure("container credentials: the authorization token holds a line break");
    }
    request.headers.emplace_back("Authorization", *token);
  }
  request.timeout = std::chrono::seconds(5);
  request.max_body = 64 * 1024;
  request.reach = core::Reach::Node;
  auto op = http_client::fetch(std::move(request));
  auto answer = co_await std::move(op);
  if (!answer) co_return Failure("container credentials: " + answer.error().message);
  if (answer->status != 200) {
    co_return Failure("container credentials: status " + std::to_string(answer->status));
  }
  co_return json_credentials(answer->body, "container credentials");
}

std::optional<std::string> property(const AwsProfile& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<sigv4::Credentials> static_profile_keys(const AwsProfile& p) {
  auto id = property(p, "aws_access_key_id");
  auto secret = property(p, "aws_secret_access_key");
  if (!id || !secret) return std::nullopt;
  return sigv4::Credentials{*id, *secret, property(p, "aws_session_token")};
}

Creds environment_credentials(const EnvLookup& env) {
  auto id = env_value(env, "AWS_ACCESS_KEY_ID");
  auto secret = env_value(env, "AWS_SECRET_ACCESS_KEY");
  if (!secret) secret = env_value(env, "AWS_SECRET_KEY");
  if (!id || !secret) return Failure("environment: no AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  return sigv4::Credentials{*id, *secret, env_value(env, "AWS_SESSION_TOKEN")};
}

asio::awaitable<Creds> profile_credentials(const AwsSources& sources, std::string name,
                                           int depth) {
  if (depth > kMaxProfileDepth) co_return Failure("profile: source_profile chain is too long");
  const AwsProfile* p = sources.files.find(name);
  if (!p) co_return Failure("profile '" + name + "' not found");
  const auto role_arn = property(*p, "role_arn");
  if (role_arn) {
    if (auto token_file = property(*p, "web_identity_token_file")) {
      auto op = web_identity(sources, *role_arn, *token_file, property(*p, "role_session_name"));
      co_return co_await std::move(op);
    }
    Creds source = Failure("profile '" + name + "': role_arn needs source_profile or "
                           "credential_source");
    if (auto source_profile = property(*p, "source_profile")) {
      if (*source_profile == name) {
        // A profile may assume its role with its own key pair.
        auto keys = static_profile_keys(*p);
        source = keys ? Creds(*keys) : Failure("profile '" + name + "': no key pair");
      } else {
        auto op = profile_credentials(sources, *source_profile, depth + 1);
        source = co_await std::move(op);
      }
    } else if (auto kind = property(*p, "credential_source")) {
      if (*kind == "Environment") {
        source = environment_credentials(sources.env);
      } else if (*kind == "Ec2InstanceMetadata") {
        auto op = instance_metadata(sources);
        source = co_await std::move(op);
      } else if (*kind == "EcsContainer") {
        auto op = container(sources);
        source = co_await std::move(op);
      } else {
        source = Failure("profile '" + name + "': unknown credential_source");
      }
    }
    if (!source) co_return source;
    auto op = assume_role(sources, *source, *p);
    co_return co_await std::move(op);
  }
  if (auto command = property(*p, "credential_process")) {
    auto op = credential_process(*command);
    co_return co_await std::move(op);
  }
  if (auto keys = static_profile_keys(*p)) co_return *keys;
  co_return Failure("profile '" + name + "' has no credentials");
}

}  // namespace

asio::awaitable<AwsSources> load_aws_sources(EnvLookup env) {
  auto op = core::run_blocking([env] { return read_aws_shared_files(env); });
  auto files = co_await std::move(op);
  AwsSources sources{std::move(env), {}};
  if (files) sources.files = std::move(*files);
  co_return sources;
}

asio::awaitable<Creds> default_aws_credentials(const AwsSources& sources) {
  std::string tried;
  auto note = [&](const std::string& why) { tried += (tried.empty() ? "" : "; ") + why; };
  auto env_creds = environment_credentials(sources.env);
  if (env_creds) co_return env_creds;
  note(env_creds.error());
  if (sources.files.find(sources.files.selected)) {
    auto op = profile_credentials(sources, sources.files.selected, 0);
    auto from_profile = co_await std::move(op);
    if (from_profile) co_return from_profile;
    note(from_profile.error());
  }
  if (auto token_file = env_value(sources.env, "AWS_WEB_IDENTITY_TOKEN_FILE")) {
    if (auto role = env_value(sources.env, "AWS_ROLE_ARN")) {
      auto op = web_identity(sources, *role, *token_file,
                             env_value(sources.env, "AWS_ROLE_SESSION_NAME"));
      auto identity = co_await std::move(op);
      if (identity) co_return identity;
      note(identity.error());
    }
  }
  if (env_value(sources.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI") ||
      env_value(sources.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    auto op = container(sources);
    auto from_container = co_await std::move(op);
    if (from_container) co_return from_container;
    note(from_container.error());
  }
  auto op = instance_metadata(sources);
  auto from_instance = co_await std::move(op);
  if (from_instance) co_return from_instance;
  note(from_instance.error());
  co_return Failure("no AWS credentials found: " + tried);
}

asio::awaitable<std::optional<std::string>> default_aws_region(const AwsSources& sources) {
  if (auto r = env_value(sources.env, "AWS_REGION")) co_return r;
  if (auto r = env_value(sources.env, "AWS_DEFAULT_REGION")) co_return r;
  if (auto r = sources.files.get("region"); r && !r->empty()) co_return r;
  const Imds imds = imds_settings(sources);
  if (imds.disabled) co_return std::nullopt;
  auto token_op = imds_token(imds);
  auto token = co_await std::move(token_op);
  if (!token) co_return std::nullopt;
  auto region_op = imds_get(imds, *token, "/latest/meta-data/placement/region");
  auto region = co_await std::move(region_op);
  if (!region || trimmed(*region).empty()) co_return std::nullopt;
  co_return trimmed(*region);
}

std::optional<std::string> aws_endpoint_override(const AwsSources& sources,
                                                 std::string_view service_id) {
  if (aws_flag(aws_setting(sources.env, sources.files, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
                           "ignore_configured_endpoint_urls"))) {
    return std::nullopt;
  }
  if (auto v = env_value(sources.env, "AWS_ENDPOINT_URL_" + std::string(service_id))) return v;
  if (auto v = env_value(sources.env, "AWS_ENDPOINT_URL")) return v;
  if (auto v = sources.files.get("endpoint_url"); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace corvane::object_storage
