#pragma once
// Our S3 client over the engine's HTTP client: PutObject, DeleteObjects and presigned object
// URLs, signed with SigV4. A client owns its settings and shares nothing with other clients;
// transient failures (connection faults, time-outs, 5xx answers and throttling) are retried with
// the standard jittered back-off up to `max_attempts` attempts in all.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/reach.hpp"
#include "core/sigv4.hpp"

namespace corvane::object_storage {

enum class S3ErrorKind { ConstructionFailure, TimeoutError, DispatchFailure, ResponseError, ServiceError };

// "failed to construct request", "request has timed out", "dispatch failure", "response error",
// "service error".
std::string_view s3_error_kind_text(S3ErrorKind kind);

struct S3Error {
  S3ErrorKind kind = S3ErrorKind::ConstructionFailure;
  std::string detail;  // the cause: transport message, service code and message; never secrets
  // The egress policy refused the connection (core/egress.hpp): the detail says why.
  bool egress_refused = false;

  // The error kind text alone.
  std::string_view text() const { return s3_error_kind_text(kind); }
  // The kind text with its cause ("dispatch failure: ..."), as the actions report it and the
  // uploader logs it.
  std::string description() const;
};

// Yields the credentials to sign with; resolved on every use.
using CredentialsSource =
    std::function<boost::asio::awaitable<std::expected<sigv4::Credentials, std::string>>()>;

struct S3ClientSettings {
  std::optional<std::string> region;  // none: every request fails to be constructed
  std::optional<std::string> endpoint_url;  // none: AWS's regional endpoint
  bool use_fips = false;
  bool use_dualstack = false;
  std::uint32_t max_attempts = 3;
  CredentialsSource credentials;
  std::string provider_name;
  // The longest back-off between two attempts (the first waits up to 1 s, doubling).
  std::chrono::milliseconds max_backoff{20000};
  // Total time of one attempt.
  std::chrono::milliseconds attempt_timeout{std::chrono::minutes(5)};
  // Whose connections the requests are: a run's action, or the node's own uploader.
  core::Reach reach = core::Reach::Run;
};

struct PutObjectRequest {
  std::string bucket;
  std::string key;
  std::string body;
  std::optional<std::string> acl;           // sent as x-amz-acl
  std::optional<std::string> content_type;  // sent as Content-Type
};

class S3Client {
 public:
  explicit S3Client(S3ClientSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<std::expected<void, S3Error>> put_object(PutObjectRequest request) const;
  // One DeleteObjects request (at most 1000 keys; S3's limit), not quiet. Per-key errors in a
  // successful answer are not examined.
  boost::asio::awaitable<std::expected<void, S3Error>> delete_objects(
      std::string bucket, std::vector<std::string> keys) const;
  // A presigned URL for "GET" or "PUT" on an object, valid `expires_secs` from `now`; the
  // `signed_headers` must be sent with it.
  boost::asio::awaitable<std::expected<std::string, S3Error>> presign(
      std::string method, std::string bucket, std::string key, std::time_t now,
      std::uint64_t expires_secs, sigv4::HeaderList signed_headers = {}) const;

  // The URL an object's requests go to: the endpoint's origin and the object's path, the key
  // percent-encoded (ConstructionFailure as a request would fail).
  std::expected<std::string, S3Error> object_url(std::string_view bucket,
                                                 std::string_view key) const;

  const S3ClientSettings& settings() const { return settings_; }

 private:
  S3ClientSettings settings_;
};

// A client over static settings: the endpoint is always the override, the credentials a static
// key pair named "cxcreds". It cannot fail; a bad endpoint fails each request with
// "failed to construct request".
S3Client static_s3_client(std::string endpoint, std::string region, std::string access_key_id,
                          std::string secret_access_key, core::Reach reach = core::Reach::Run);

// The DeleteObjects body of the keys, as S3 reads it (no Quiet element).
std::string delete_objects_body(std::span<const std::string> keys);

// The standard back-off before retry `attempt` (1 for the first retry): a random fraction of
// min(2^(attempt-1) s, max).
std::chrono::milliseconds retry_backoff(std::uint32_t attempt, std::chrono::milliseconds max);

}  // namespace corvane::object_storage
