/*
 * Builds, signs and sends S3 requests over the HTTP client. Uploads and deletions each fill a Call
 * and pass it to send, which fixes the address once and then signs and sends anew for each attempt
 * until an answer is final or the attempts run out. Presigning and object_url send no S3 request
 * but go through the same endpoint check, so bad settings fail them with the same error kind.
 * Failures travel as S3Error values. The client's methods are const and only read settings_.
 */
#include "object_storage/s3_client.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>

#include "core/base64.hpp"
#include "core/hmac.hpp"
#include "core/byte_encoding.hpp"
#include "core/egress.hpp"
#include "core/s3_address.hpp"
#include "core/xml_json.hpp"
#include "http_client/fetch.hpp"

namespace corvane::object_storage {

namespace asio = boost::asio;

namespace {

// Leaves egress_refused at false; send sets it afterwards where it applies.
S3Error error(S3ErrorKind kind, std::string detail = {}) { return S3Error{kind, std::move(detail)}; }

// Content-MD5 carries the Base64 of the raw digest bytes, not of their hex text, so an MD5 of 16
// bytes becomes 24 characters.
std::string md5_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Escapes the characters that would end or break element text: the key "a&b" becomes "a&amp;b".
// Quotes stay as they are, so the result fits between tags but not inside an attribute value.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Throttling and transient service codes of the standard retry policy.
bool retryable_code(std::string_view code) {
  // Built once, on the first call. The views point at string literals, which live as long as the
  // program, and the match is exact and case-sensitive. An empty code matches nothing.
  static const std::set<std::string_view> kCodes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "RequestTimeout", "RequestTimeoutException", "InternalError"};
  return kCodes.contains(code);
}

// The endpoint of the settings: the override, else AWS's endpoint of the region.
std::expected<s3::Endpoint, S3Error> endpoint_of(const S3ClientSettings& settings) {
  // The region is required even with an endpoint override, because it also goes into the
  // signature.
  if (!settings.region || !s3::valid_region(*settings.region)) {
    return std::unexpected(error(S3ErrorKind::ConstructionFailure, "no valid region"));
  }
  // An override is taken as it stands: use_fips and use_dualstack count only when the address is
  // derived from the region.
  const std::string url = settings.endpoint_url
                              ? *settings.endpoint_url
                              : s3::aws_endpoint(*settings.region, settings.use_fips,
                                                 settings.use_dualstack);
  auto endpoint = s3::parse_endpoint(url);
  if (!endpoint) {
    return std::unexpected(error(S3ErrorKind::ConstructionFailure, "the endpoint is not a URL"));
  }
  return std::move(*endpoint);
}

// What stays the same over all attempts of one request: where it goes and the region it is signed
// for.
struct Prepared {
  s3::Address address;
  std::string region;
};

// Without a key the address is the bucket's own, as delete_objects needs. The region can be
// dereferenced at the end only because endpoint_of has already refused settings without one.
std::expected<Prepared, S3Error> prepare(const S3ClientSettings& settings, std::string_view bucket,
                                         std::optional<std::string_view> key) {
  auto endpoint = endpoint_of(settings);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto where = s3::address(*endpoint, bucket, key);
  if (!where) {
    return std::unexpected(error(S3ErrorKind::ConstructionFailure, "empty bucket or key"));
  }
  return Prepared{std::move(*where), *settings.region};
}

// Turns the source's plain error text into a ConstructionFailure, so callers handle one error
// type. The settings are held by reference and must outlive the coroutine.
asio::awaitable<std::expected<sigv4::Credentials, S3Error>> credentials_of(
    const S3ClientSettings& settings) {
  if (!settings.credentials) {
    co_return std::unexpected(error(S3ErrorKind::ConstructionFailure, "no credentials"));
  }
  auto op = settings.credentials();
  auto creds = co_await std::move(op);
  if (!creds) co_return std::unexpected(error(S3ErrorKind::ConstructionFailure, creds.error()));
  co_return std::move(*creds);
}

// One request before addressing and signing. An absent key means the bucket itself. send keeps the
// Call whole through its loop, since each attempt reads it again.
struct Call {
  std::string method;
  std::string bucket;
  std::optional<std::string> key;
  sigv4::QueryList query;
  sigv4::HeaderList headers;  // signed and sent
  std::string body;
};

// The service's error code and message of an S3 error answer.
std::string service_detail(const http_client::FetchResponse& answer, std::string* code_out) {
  // The text grows with what the answer holds, for example "status 403, AccessDenied: Access
  // Denied". A body that is not the expected XML leaves the status alone, and code_out is then not
  // written.
  std::string detail = "status " + std::to_string(answer.status);
  auto doc = xml::xml_to_json(answer.body, xml::XmlTexts::Trimmed);
  if (!doc || !doc->is_object()) return detail;
  const auto* e = doc->get_object().if_contains("Error");
  if (!e || !e->is_object()) return detail;
  const auto* code = e->get_object().if_contains("Code");
  const auto* message = e->get_object().if_contains("Message");
  if (code && code->is_string()) {
    if (code_out) *code_out = std::string(code->get_string());
    detail += ", " + std::string(code->get_string());
  }
  if (message && message->is_string()) detail += ": " + std::string(message->get_string());
  return detail;
}

// Whether the failure is the egress policy's refusal of the endpoint.
bool egress_refused(const S3ClientSettings& settings, const http_client::HttpFailure& failure) {
  // Tells a refusal by policy from an ordinary connection fault, so that send does not repeat a
  // request that would be refused again.
  return core::egress_checked(settings.reach) &&
         failure.kind == http_client::FailureClass::Connect && failure.egress_refused;
}

// Runs one request to its end. Errors in the settings return before anything is sent; after that,
// transport faults and transient answers go round the loop, and any other answer ends it.
asio::awaitable<std::expected<void, S3Error>> send(const S3ClientSettings& settings, Call call) {
  auto prepared = prepare(settings, call.bucket, call.key);
  if (!prepared) co_return std::unexpected(prepared.error());
  // Computed once, before the loop, because the body does not change between attempts.
  const std::string payload_hash = crypto::sha256_hex(call.body);
  // On the wire a parameter without a value is its name alone, as in "?delete".
  std::string query;
  for (const auto& [name, value] : call.query) {
    query += (query.empty() ? "" : "&") + percent_encode(name) +
             (value.empty() ? "" : "=" + percent_encode(value));
  }
  // A setting of 0 still gives one attempt.
  const std::uint32_t attempts = std::max<std::uint32_t>(1, settings.max_attempts);
  // Holds the latest failure, which is what the caller gets when no attempt succeeds.
  S3Error last;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Attempt 2 passes 1 and waits up to 1 s, attempt 3 passes 2 and waits up to 2 s, each
      // capped by max_backoff.
      timer.expires_after(retry_backoff(attempt - 1, settings.max_backoff));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Credentials and the signing time are taken afresh for every attempt.
    auto creds_op = credentials_of(settings);
    auto creds = co_await std::move(creds_op);
    // A credentials failure ends the request at once, even when attempts are left, and replaces an
    // earlier transport error.
    if (!creds) co_return std::unexpected(creds.error());
    sigv4::Request to_sign{call.method, prepared->address.host, prepared->address.path, call.query,
                           call.headers};
    http_client::FetchRequest request;
    request.method = call.method;
    request.url = prepared->address.url() + (query.empty() ? "" : "?" + query);
    // Headers and body are copied, not moved, because a later attempt needs them again. The
    // signer's own headers are added after the caller's.
    request.headers = call.headers;
    for (auto& h : sigv4::sign_headers(to_sign, payload_hash, *creds,
                                       {prepared->region, "s3"}, std::time(nullptr))) {
      request.headers.push_back(std::move(h));
    }
    request.body = call.body;
    request.timeout = settings.attempt_timeout;
    request.max_body = 1024 * 1024;
    request.reach = settings.reach;
    auto op = http_client::fetch(std::move(request));
    auto answer = co_await std::move(op);
    if (!answer) {
      const auto kind = answer.error().kind == http_client::FailureClass::Timeout
                            ? S3ErrorKind::TimeoutError
                            : S3ErrorKind::DispatchFailure;
      last = error(kind, answer.error().message);
      last.egress_refused = egress_refused(settings, answer.error());
      if (last.egress_refused) break;  // the policy answers the same every time
      continue;  // transport faults are transient
    }
    if (answer->status >= 200 && answer->status <= 299) co_return std::expected<void, S3Error>{};
    std::string code;
    last = error(S3ErrorKind::ServiceError, service_detail(*answer, &code));
    const long s = answer->status;
    // The code matters where the status alone looks final: a 400 with "RequestTimeout" is tried
    // again, while a 400 or 403 with a code outside the list ends the loop.
    const bool transient = s == 500 || s == 502 || s == 503 || s == 504 || s == 429 ||
                           retryable_code(code);
    if (!transient) break;
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace

// The switch has no default. ServiceError breaks out to the last return, which also gives a value
// outside the enumeration a text.
std::string_view s3_error_kind_text(S3ErrorKind kind) {
  switch (kind) {
    case S3ErrorKind::ConstructionFailure: return "failed to construct request";
    case S3ErrorKind::TimeoutError: return "request has timed out";
    case S3ErrorKind::DispatchFailure: return "dispatch failure";
    case S3ErrorKind::ResponseError: return "response error";
    case S3ErrorKind::ServiceError: break;
  }
  return "service error";
}

std::string S3Error::description() const {
  std::string out(text());
  if (!detail.empty()) out += ": " + detail;
  return out;
}

// Keys are escaped for XML here, not percent-encoded. An empty span gives a Delete element without
// objects; callers that want no request must check for that themselves.
std::string delete_objects_body(std::span<const std::string> keys) {
  std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& key : keys) body += "<Object><Key>" + xml_text(key) + "</Key></Object>";
  return body + "</Delete>";
}

// Attempts count from 1. With a max of 20000 ms, attempt 3 draws from 0 to 4000 ms, and attempt 6
// would reach 32000 ms but is held to 20000. The exponent stops at 30, so large attempt numbers
// keep the power bounded. Each thread has its own generator, so no lock is needed.
std::chrono::milliseconds retry_backoff(std::uint32_t attempt, std::chrono::milliseconds max) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const double ceiling = std::min<double>(static_cast<double>(max.count()),
                                          1000.0 * std::pow(2.0, std::min<std::uint32_t>(attempt - 1, 30)));
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(fraction(random) * ceiling));
}

asio::awaitable<std::expected<void, S3Error>> S3Client::put_object(PutObjectRequest r) const {
  Call call;
  call.method = "PUT";
  call.bucket = std::move(r.bucket);
  call.key = std::move(r.key);
  if (r.content_type) call.headers.emplace_back("Content-Type", *r.content_type);
  if (r.acl) call.headers.emplace_back("x-amz-acl", *r.acl);
  // The store checks the bytes it received against this digest.
  call.headers.emplace_back("Content-MD5", md5_base64(r.body));
  // Moved only after the digest has read it; the other order would hash an emptied string.
  call.body = std::move(r.body);
  auto op = send(settings_, std::move(call));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, S3Error>> S3Client::delete_objects(
    std::string bucket, std::vector<std::string> keys) const {
  Call call;
  call.method = "POST";
  call.bucket = std::move(bucket);
  call.query = {{"delete", ""}};
  // The body must be complete before the digest is taken, and must not change afterwards.
  call.body = delete_objects_body(keys);
  // S3 requires an integrity check of a deletion list.
  call.headers.emplace_back("Content-MD5", md5_base64(call.body));
  auto op = send(settings_, std::move(call));
  co_return co_await std::move(op);
}

// Validity counts from the `now` the caller passes, not from the clock. The credentials are
// resolved for each URL. There is no retry loop here: a failing credentials source fails the call
// at once.
asio::awaitable<std::expected<std::string, S3Error>> S3Client::presign(
    std::string method, std::string bucket, std::string key, std::time_t now,
    std::uint64_t expires_secs, sigv4::HeaderList signed_headers) const {
  auto endpoint = endpoint_of(settings_);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto creds_op = credentials_of(settings_);
  auto creds = co_await std::move(creds_op);
  if (!creds) co_return std::unexpected(creds.error());
  auto url = s3::presign_object(*endpoint, *settings_.region, *creds, method, bucket, key, now,
                                expires_secs, signed_headers);
  if (!url) co_return std::unexpected(error(S3ErrorKind::ConstructionFailure, url.error()));
  co_return std::move(*url);
}

// Uses the same address step as send, so the URL matches the one an upload goes to. No credentials
// are read.
std::expected<std::string, S3Error> S3Client::object_url(std::string_view bucket,
                                                        std::string_view key) const {
  auto prepared = prepare(settings_, bucket, key);
  if (!prepared) return std::unexpected(prepared.error());
  return prepared->address.url();
}

// The region does not choose a host here, as the endpoint is an override, but it must still pass
// the region check or each request fails.
S3Client static_s3_client(std::string endpoint, std::string region, std::string access_key_id,
                          std::string secret_access_key, core::Reach reach) {
  S3ClientSettings settings;
  settings.reach = reach;
  settings.region = std::move(region);
  settings.endpoint_url = std::move(endpoint);
  settings.provider_name = "cxcreds";
  sigv4::Credentials keys{std::move(access_key_id), std::move(secret_access_key), std::nullopt};
  // The closure owns a copy of the keys and hands out a fresh copy per call. Its coroutine reads
  // them through the closure, so the closure, held by the settings, must live until the coroutine
  // has finished.
  settings.credentials =
      [keys]() -> asio::awaitable<std::expected<sigv4::Credentials, std::string>> {
    co_return keys;
  };
  return S3Client(std::move(settings));
}

}  // namespace corvane::object_storage
