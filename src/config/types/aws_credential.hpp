/*
 * Declares the AwsCredential record from one shared field list.
 */
#pragma once
// One named AWS credential of the global block.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

// Each part is optional, so the struct can hold an incomplete credential. Unlike the fields of
// Aws, these are not marked omit_when_absent.
#define AWS_CREDENTIAL_FIELDS(F)                                                                   \
  F(std::optional<std::string>, region, )                                                          \
  F(std::optional<std::string>, access_key_id, )                                                   \
  F(std::optional<std::string>, secret_access_key, )
struct AwsCredential {
  CORVANE_RECORD_FIELDS(AWS_CREDENTIAL_FIELDS)
  bool operator==(const AwsCredential&) const = default;
};

}  // namespace corvane::config
