#pragma once
// The two Cloud Storage operations of the `google` key of an action: an object upload and a
// signed upload address.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define GOOGLE_UPLOAD_OBJECT_FIELDS(F)                                                             \
  F(std::string, base64_bytes, .required_setting("google.upload_object.base64_bytes"))             \
  F(std::string, bucket, .address_setting("google.upload_object.bucket"))                          \
  F(std::string, key, .required_setting("google.upload_object.key"))
struct GoogleUploadObject {
  CORVANE_RECORD_FIELDS(GOOGLE_UPLOAD_OBJECT_FIELDS)
  bool operator==(const GoogleUploadObject&) const = default;
};

#define GOOGLE_GET_SIGNED_UPLOAD_URL_FIELDS(F)                                                     \
  F(std::string, bucket, .address_setting("google.get_signed_upload_url.bucket"))                  \
  F(std::string, key, .required_setting("google.get_signed_upload_url.key"))
struct GoogleGetSignedUploadUrl {
  CORVANE_RECORD_FIELDS(GOOGLE_GET_SIGNED_UPLOAD_URL_FIELDS)
  bool operator==(const GoogleGetSignedUploadUrl&) const = default;
};

}  // namespace corvane::config
