#pragma once
// Where an S3 request goes: the endpoint of a bucket, the host and path of an object
// (virtual-hosted where the bucket name allows it, path style otherwise), and the presigned
// object URLs built from them with the SigV4 signer. Shared by the presign transform, the S3
// action and the background uploader.

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sigv4.hpp"

namespace corvane::s3 {

// The error kind text of a request that cannot be built (bad endpoint, region, bucket or key).
inline constexpr std::string_view kConstructionFailure = "failed to construct request";

struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string host_name;  // without port; IPv6 literals keep their brackets
  std::string authority;  // the Host header: host_name with the port when it is not the default
  std::string base_path;  // "" or a path without its final "/"
};

// An http or https URL with a host; kConstructionFailure otherwise.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view url);

// Whether `region` can stand in a host name ("us-east-1", "auto").
bool valid_region(std::string_view region);

// AWS's regional S3 endpoint for `region`, with the FIPS and dual-stack variants.
std::string aws_endpoint(std::string_view region, bool fips = false, bool dualstack = false);

struct Address {
  std::string origin;  // scheme://authority
  std::string host;    // the Host header
  std::string path;    // percent-encoded
  std::string url() const { return origin + path; }
};

// The address of an object, or of the bucket itself when `key` is absent. The bucket becomes the
// first host label when the endpoint is a DNS name without a path and the bucket a DNS label
// without dots; otherwise it leads the path. kConstructionFailure for an empty bucket or key.
std::expected<Address, std::string> address(const Endpoint& endpoint, std::string_view bucket,
                                            std::optional<std::string_view> key);

// A presigned object URL: "GET" or "PUT" on the object, valid `expires_secs` from `now`.
// `signed_headers` (such as x-amz-acl) are signed and must be sent with the URL.
std::expected<std::string, std::string> presign_object(
    const Endpoint& endpoint, std::string_view region, const sigv4::Credentials& credentials,
    std::string_view method, std::string_view bucket, std::string_view key, std::time_t now,
    std::uint64_t expires_secs, const sigv4::HeaderList& signed_headers = {});

// A presigned object URL from static settings: what the presign transform asks for.
struct PresignRequest {
  std::optional<std::string> operation;  // "get" (absent) or "put"
  std::string bucket;
  std::string object_key;
  std::string endpoint;  // "https://s3.eu-west-1.amazonaws.com", "http://127.0.0.1:9000", ...
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::uint64_t expires_secs = 0;
};

// The longest validity of a presigned URL: one week.
inline constexpr std::uint64_t kMaxPresignSecs = 604800;

// The URL, or "`expires_in` must be no longer than one week (`expiration_secs` is at most
// 604800)" (checked first), "unsupported presign operation '<op>' (expected get or put)" or kConstructionFailure.
std::expected<std::string, std::string> presign_object_url(const PresignRequest& request,
                                                           std::time_t now);

}  // namespace corvane::s3
