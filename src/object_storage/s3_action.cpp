/*
 * Carries out one configured AWS action: a presigned upload URL or a direct upload to S3. The
 * entry point finds the named credential, refuses what this run may not use, loads the client
 * settings and then runs the chosen operation. Settings hold a callable that yields credentials,
 * not the credentials themselves, so fixed keys and the default chain look the same to the client.
 * The refusals must come before loading, because loading may turn to the node's own identity.
 */
#include "object_storage/s3_action.hpp"

#include <ctime>

#include <boost/json.hpp>

#include "core/base64.hpp"
#include "object_storage/aws_credentials.hpp"
#include "templates/markers.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;
namespace bj = boost::json;
using Failure = std::unexpected<std::string>;

namespace {

// Accepts 1 to 100 and otherwise falls back to 3: "5" gives 5, while "0", "101" and "abc" give 3.
// The catch covers texts that are not numbers and numbers too large for a long.
std::uint32_t max_attempts(const AwsSources& sources) {
  auto text = aws_setting(sources.env, sources.files, "AWS_MAX_ATTEMPTS", "max_attempts");
  if (!text) return 3;
  try {
    const long n = std::stol(*text);
    return n >= 1 && n <= 100 ? static_cast<std::uint32_t>(n) : 3;
  } catch (...) {
    return 3;
  }
}

}  // namespace

asio::awaitable<S3ClientSettings> load_aws_sdk_config(const config::AwsCredential& credential,
                                                      const EnvLookup& env) {
  auto load = load_aws_sources(env);
  // Shared ownership lets the default-chain callable below keep using the sources after this
  // coroutine has returned.
  auto sources = std::make_shared<const AwsSources>(co_await std::move(load));
  S3ClientSettings settings;
  settings.endpoint_url = aws_endpoint_override(*sources, "S3");
  settings.use_fips = aws_flag(
      aws_setting(sources->env, sources->files, "AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint"));
  settings.use_dualstack = aws_flag(aws_setting(sources->env, sources->files,
                                                "AWS_USE_DUALSTACK_ENDPOINT",
                                                "use_dualstack_endpoint"));
  settings.max_attempts = max_attempts(*sources);
  // Both halves are needed; a credential with only one of them takes the default chain.
  if (credential.access_key_id && credential.secret_access_key) {
    settings.region = credential.region.value_or("us-east-1");
    settings.provider_name = "corvane";
    sigv4::Credentials keys{*credential.access_key_id, *credential.secret_access_key,
                            std::nullopt};
    // A coroutine lambda reads its captures from the closure object, so the stored callable must
    // stay alive until the awaitable it returned has finished.
    settings.credentials =
        [keys]() -> asio::awaitable<std::expected<sigv4::Credentials, std::string>> {
      co_return keys;
    };
    co_return settings;
  }
  auto region = default_aws_region(*sources);
  settings.region = co_await std::move(region);
  settings.provider_name = "default chain";
  // The chain runs anew on each call, using the sources already read above.
  settings.credentials =
      [sources]() -> asio::awaitable<std::expected<sigv4::Credentials, std::string>> {
    auto op = default_aws_credentials(*sources);
    co_return co_await std::move(op);
  };
  co_return settings;
}

std::string aws_object_url(std::string_view bucket, std::string_view region, std::string_view key) {
  return "https://" + std::string(bucket) + ".s3." + std::string(region) + ".amazonaws.com/" +
         std::string(key);
}

std::string uploaded_object_url(const S3Client& client, std::string_view bucket,
                                std::string_view key) {
  // With a custom endpoint the client's own address is reported; if that cannot be built, the
  // public AWS form is used instead.
  if (client.settings().endpoint_url) {
    if (auto at = client.object_url(bucket, key)) return std::move(*at);
  }
  return aws_object_url(bucket, client.settings().region.value_or(""), key);
}

asio::awaitable<std::expected<std::string, std::string>> s3_get_signed_upload_url(
    const S3Client& client, const config::AwsGetSignedUploadUrl& request) {
  sigv4::HeaderList headers;
  // The acl has to be known before signing, since S3 expects the x-amz- headers of a request to be
  // covered by its signature.
  if (request.acl) headers.emplace_back("x-amz-acl", *request.acl);
  auto op = client.presign("PUT", request.bucket, request.key, std::time(nullptr),
                           kSignedUploadSecs, std::move(headers));
  auto url = co_await std::move(op);
  if (!url) co_return Failure(url.error().description());
  co_return std::move(*url);
}

asio::awaitable<std::expected<bj::value, std::string>> s3_upload_object(
    const S3Client& client, const config::AwsUploadObject& request) {
  // Bad base64 ends the call before anything is sent, and its message carries no "s3: " prefix.
  auto bytes = base64::decode(request.base64_bytes, base64::standard);
  if (!bytes) co_return Failure(std::move(bytes.error()));
  PutObjectRequest put;
  put.bucket = request.bucket;
  put.key = request.key;
  put.body = std::move(*bytes);
  put.acl = request.acl;
  auto op = client.put_object(std::move(put));
  auto sent = co_await std::move(op);
  if (!sent) co_return Failure("s3: " + sent.error().description());
  // Built from `request`, which is still intact: `put` received copies before it was moved away.
  co_return bj::object{{"url", uploaded_object_url(client, request.bucket, request.key)}};
}

// Checks run from the cheapest lookup to network work, each with its own message. When both
// operations are configured, the signed URL is produced and the upload is not run.
asio::awaitable<std::expected<bj::value, std::string>> execute_aws_action(
    const config::Aws& aws, std::shared_ptr<const config::GlobalConfig> global,
    const StorageOptions& options) {
  if (!aws.credential) co_return Failure("aws action: credential name not found");
  if (!global || !global->aws_credentials) {
    co_return Failure("aws action: unable to get global credentials");
  }
  auto found = global->aws_credentials->find(*aws.credential);
  if (found == global->aws_credentials->end()) {
    co_return Failure("aws action: unable to find credential");
  }
  // Copied because `found` points into the map owned by `global`, which the next statement may
  // destroy.
  const config::AwsCredential credential = found->second;
  global.reset();  // only the credential is read
  // The region names the endpoint's host; no run resolves a credential's settings.
  if (auto marker = credential.region ? templates::first_reference_marker(*credential.region)
                                      : std::nullopt) {
    // Names the setting by its full path; for a credential called "main" this is
    // "global.aws_credentials.main.region".
    const std::string setting = "global.aws_credentials." + *aws.credential + ".region";
    co_return Failure(
        templates::unresolved_required_marker({setting, config::RequiredKind::Address}, *marker));
  }
  // This must stay the exact opposite of the key test in load_aws_sdk_config, or a refused run
  // could reach the default chain. One key without the other is refused too.
  if (options.refuses_node_identity() &&
      !(credential.access_key_id && credential.secret_access_key)) {
    // The default chains would hand a tenant's configuration the node's own AWS identity.
    co_return Failure("aws action: credential '" + *aws.credential +
                      "' names no credentials (access_key_id and secret_access_key), and a run "
                      "on this node never uses the node's own (its environment, files or the "
                      "instance's metadata)");
  }
  auto load = load_aws_sdk_config(credential, options.env);
  // The client lives in this coroutine's frame, so the operations below can hold references to it
  // across their suspensions.
  const S3Client client(co_await std::move(load));
  if (aws.get_signed_upload_url) {
    auto op = s3_get_signed_upload_url(client, *aws.get_signed_upload_url);
    auto url = co_await std::move(op);
    if (!url) co_return Failure(std::move(url.error()));
    co_return bj::object{{"signed_upload_url", std::move(*url)}};
  }
  if (aws.upload_object) {
    auto op = s3_upload_object(client, *aws.upload_object);
    auto stored = co_await std::move(op);
    if (!stored) co_return Failure(std::move(stored.error()));
    // The result is keyed by the operation, so the object's address ends up as "url" inside
    // "upload_object".
    co_return bj::object{{"upload_object", std::move(*stored)}};
  }
  // Reached when neither operation is set, after the settings have already been loaded.
  co_return Failure("aws action: unknown configuration");
}

}  // namespace corvane::object_storage
