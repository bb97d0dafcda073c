#pragma once
// AWS Signature Version 4: the one signer of the engine. It signs requests in the Authorization
// header (S3 uploads and deletions, STS calls, the AWS subject tokens of Google's external
// accounts) and in the query string (presigned URLs). Its canonical request is also the first
// step of Google's V4 URL signing. Everything here is a local computation over the credentials
// and a given time.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::sigv4 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Query parameters as plain (not yet encoded) names and values.
using QueryList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct Scope {
  std::string region;
  std::string service;  // "s3", "sts"...
};

// What is signed. `path` is the path as it goes on the wire, already percent-encoded; it is
// signed as written (S3 paths are never normalised or encoded a second time).
struct Request {
  std::string method;
  std::string host;  // the Host header: with the port only when it is not the scheme's default
  std::string path;
  QueryList query;
  HeaderList headers;  // further headers to sign: content-type, content-md5, x-amz-acl...
};

// "20130524T000000Z" for the UTC time `now`.
std::string amz_date(std::time_t now);

// Names and values percent-encoded (unreserved characters kept, upper-case digits), pairs sorted
// by name and then value, joined with "&".
std::string canonical_query(const QueryList& query);

struct Canonical {
  std::string request;         // the canonical request text
  std::string signed_headers;  // "host;x-amz-date"
};
// The canonical request over `headers` (which hold the host): names lower-cased, values trimmed
// with inner runs of blanks made one space, sorted by name, repeated names joined by ",".
Canonical canonical_request(std::string_view method, std::string_view path,
                            std::string_view canonical_query, const HeaderList& headers,
                            std::string_view payload_hash);

// The derived key of one day, region and service.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service);

// Header signing. The headers to send besides the request's own: "x-amz-date",
// "x-amz-content-sha256" (when `content_sha256_header`, as S3 asks), "x-amz-security-token"
// (with a session token) and "Authorization", in this order.
HeaderList sign_headers(const Request& request, std::string_view payload_hash,
                        const Credentials& credentials, const Scope& scope, std::time_t now,
                        bool content_sha256_header = true);

// Query-string presigning. The text after "?": the request's own parameters, "X-Amz-Algorithm",
// "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders",
// "X-Amz-Security-Token" (with a session token) and last "X-Amz-Signature". The request's
// headers besides the host are signed and must be sent with the URL.
std::string presign_query(const Request& request, const Credentials& credentials,
                          const Scope& scope, std::time_t now, std::uint64_t expires_secs,
                          std::string_view payload_hash = kUnsignedPayload);

}  // namespace corvane::sigv4
