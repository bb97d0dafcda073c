/*
 * Declares one record for each S3 operation, each from its own field list. Aws nests both as
 * optional members.
 */
#pragma once
// The two S3 operations of the `aws` key of an action: an object upload and a presigned upload
// address.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// The setting names spell out the full path, such as `aws.upload_object.bucket`, so they must
// follow if a field is renamed. `acl` is the one optional field.
#define AWS_UPLOAD_OBJECT_FIELDS(F)                                                                \
  F(std::string, base64_bytes, .required_setting("aws.upload_object.base64_bytes"))                \
  F(std::string, bucket, .address_setting("aws.upload_object.bucket"))                             \
  F(std::string, key, .required_setting("aws.upload_object.key"))                                  \
  F(std::optional<std::string>, acl, )
struct AwsUploadObject {
  CORVANE_RECORD_FIELDS(AWS_UPLOAD_OBJECT_FIELDS)
  bool operator==(const AwsUploadObject&) const = default;
};

// Same fields as the upload, without the payload: a presigned address is used to send the body
// later. The setting paths name this operation instead.
#define AWS_GET_SIGNED_UPLOAD_URL_FIELDS(F)                                                        \
  F(std::string, bucket, .address_setting("aws.get_signed_upload_url.bucket"))                     \
  F(std::string, key, .required_setting("aws.get_signed_upload_url.key"))                          \
  F(std::optional<std::string>, acl, )
struct AwsGetSignedUploadUrl {
  CORVANE_RECORD_FIELDS(AWS_GET_SIGNED_UPLOAD_URL_FIELDS)
  bool operator==(const AwsGetSignedUploadUrl&) const = default;
};

}  // namespace corvane::config
