#pragma once
// Settings of a Google Cloud step: the `google` key of an action.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/create_token.hpp"
#include "config/types/google_upload_object.hpp"

namespace corvane::config {

#define GOOGLE_FIELDS(F)                                                                           \
  F(std::optional<std::string>, credential,                                                        \
    .doc("Name of one of the Google credentials of the global settings"))                          \
  F(std::optional<GoogleGetSignedUploadUrl>, get_signed_upload_url,                                \
    .doc("Request for a signed upload address"))                                                   \
  F(std::optional<GoogleUploadObject>, upload_object, .doc("Upload of one object"))                \
  F(std::optional<CreateToken>, create_token, .doc("Token request"))                               \
  F(std::optional<CreateToken>, create_token_raw, .doc("Token request in its second form"))
struct Google {
  CORVANE_RECORD_FIELDS(GOOGLE_FIELDS)
  bool operator==(const Google&) const = default;
};

}  // namespace corvane::config
