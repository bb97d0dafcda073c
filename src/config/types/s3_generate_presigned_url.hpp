/*
 * Declares the settings record of the presigned URL transform from one field list, which the
 * source file reuses for the record information.
 */
#pragma once
// Settings of the `s3_generate_presigned_url` transform: a time-limited download or upload link
// for one S3 object, stored under a key.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// The two optional fields differ in how absence is treated: `operation` is omitted, while
// `json_path` is marked NullWhenAbsent. `operation` is kept as plain text, and `expiration_secs`
// is an unsigned count of seconds.
#define S3_GENERATE_PRESIGNED_URL_FIELDS(F)                                                        \
  F(std::optional<std::string>, operation, .omit_when_absent())                                    \
  F(std::string, bucket, )                                                                         \
  F(std::string, file_key, )                                                                       \
  F(std::uint64_t, expiration_secs, )                                                              \
  F(std::string, endpoint, )                                                                       \
  F(std::string, region, )                                                                         \
  F(std::string, access_key_id, )                                                                  \
  F(std::string, secret_access_key, )                                                              \
  F(std::string, key, )                                                                            \
  F(std::optional<std::string>, json_path,                                                         \
    .presence(Presence::NullWhenAbsent))
// An absent `operation` and an explicit "get" compare unequal, although both ask for a download
// link.
struct S3GeneratePresignedURL {
  // Members come from the list above, so a field is added there and not in the struct.
  CORVANE_RECORD_FIELDS(S3_GENERATE_PRESIGNED_URL_FIELDS)
  bool operator==(const S3GeneratePresignedURL&) const = default;
};

}  // namespace corvane::config
