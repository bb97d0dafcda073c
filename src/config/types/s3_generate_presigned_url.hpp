#pragma once
// Settings of the `s3_generate_presigned_url` transform: a time-limited download or upload link
// for one S3 object, stored under a key.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define S3_GENERATE_PRESIGNED_URL_FIELDS(F)                                                        \
  F(std::optional<std::string>, operation, .omit_when_absent()                                     \
    .doc("get (download link) or put (upload target)"))                                            \
  F(std::string, bucket, .doc("Bucket that holds or receives the object"))                         \
  F(std::string, file_key, .doc("Key of the object within the bucket"))                            \
  F(std::uint64_t, expiration_secs, .doc("Lifetime of the link in seconds"))                       \
  F(std::string, endpoint, .doc("Endpoint URL of the storage service"))                            \
  F(std::string, region, .doc("Region the signature names"))                                       \
  F(std::string, access_key_id, .doc("Access key ID of the signing credentials"))                  \
  F(std::string, secret_access_key, .doc("Secret access key of the signing credentials"))          \
  F(std::string, key, .doc("Key under which the link is stored"))                                  \
  F(std::optional<std::string>, json_path,                                                         \
    .doc("Path to extract from the response").presence(Presence::NullWhenAbsent))
struct S3GeneratePresignedURL {
  CORVANE_RECORD_FIELDS(S3_GENERATE_PRESIGNED_URL_FIELDS)
  bool operator==(const S3GeneratePresignedURL&) const = default;
};

}  // namespace corvane::config
