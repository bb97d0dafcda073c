#pragma once
// Presigned S3 URLs (AWS Signature Version 4, query-string form), signed locally with static
// credentials.

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::transform_formats {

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

// The URL, or "`expires_in` must be no longer than one week", "unsupported presign operation
// '<op>' (expected get or put)" or a fault of the endpoint. The bucket goes into the host name
// when the endpoint is a DNS name and the bucket a DNS label; otherwise into the path.
std::expected<std::string, std::string> presign_s3_url(const PresignRequest& request,
                                                       std::time_t now);

// The signature of a presigned request for `host` and the already encoded `path`.
std::string sigv4_query_signature(std::string_view method, std::string_view host,
                                  std::string_view path, std::string_view canonical_query,
                                  std::string_view region, std::string_view secret,
                                  std::string_view amz_date);


}  // namespace corvane::transform_formats
