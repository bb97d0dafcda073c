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
    .omit_when_absent())                                                                           \
  F(std::optional<GoogleGetSignedUploadUrl>, get_signed_upload_url,                                \
    .omit_when_absent())                                                                           \
  F(std::optional<GoogleUploadObject>, upload_object, .omit_when_absent())                         \
  F(std::optional<CreateToken>, create_token, .omit_when_absent())                                 \
  F(std::optional<CreateToken>, create_token_raw, .omit_when_absent())
struct Google {
  CORVANE_RECORD_FIELDS(GOOGLE_FIELDS)
  bool operator==(const Google&) const = default;
};

}  // namespace corvane::config
