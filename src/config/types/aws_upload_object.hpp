#pragma once
// The two S3 operations of the `aws` key of an action: an object upload and a presigned upload
// address.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define AWS_UPLOAD_OBJECT_FIELDS(F)                                                                \
  F(std::string, base64_bytes, .doc("The object's content as Base64 text"))                        \
  F(std::string, bucket, .doc("Name of the target bucket"))                                        \
  F(std::string, key, .doc("Key of the object within the bucket"))                                 \
  F(std::optional<std::string>, acl, .doc("Canned access-control list, such as public-read"))
struct AwsUploadObject {
  CORVANE_RECORD_FIELDS(AWS_UPLOAD_OBJECT_FIELDS)
  bool operator==(const AwsUploadObject&) const = default;
};

#define AWS_GET_SIGNED_UPLOAD_URL_FIELDS(F)                                                        \
  F(std::string, bucket, .doc("Name of the bucket the upload goes to"))                            \
  F(std::string, key, .doc("Key of the object that the signed address uploads"))                   \
  F(std::optional<std::string>, acl, .doc("Canned access-control list the upload carries"))
struct AwsGetSignedUploadUrl {
  CORVANE_RECORD_FIELDS(AWS_GET_SIGNED_UPLOAD_URL_FIELDS)
  bool operator==(const AwsGetSignedUploadUrl&) const = default;
};

}  // namespace corvane::config
