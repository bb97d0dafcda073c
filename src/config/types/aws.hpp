/*
 * Declares the Aws record, which names a credential and nests the two S3 operation records from
 * aws_upload_object.hpp.
 */
#pragma once
// Settings of an S3 step: the `aws` key of an action.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/aws_upload_object.hpp"

namespace corvane::config {

// Each field is optional and marked omit_when_absent. The record can hold both operations at once,
// or neither, so code that uses it has to handle each combination.
#define AWS_FIELDS(F)                                                                              \
  F(std::optional<std::string>, credential,                                                        \
    .omit_when_absent())                                                                           \
  F(std::optional<AwsGetSignedUploadUrl>, get_signed_upload_url,                                   \
    .omit_when_absent())                                                                           \
  F(std::optional<AwsUploadObject>, upload_object, .omit_when_absent())
struct Aws {
  CORVANE_RECORD_FIELDS(AWS_FIELDS)
  bool operator==(const Aws&) const = default;
};

}  // namespace corvane::config
