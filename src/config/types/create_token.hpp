#pragma once
// Settings of a Google token request: the `create_token` and `create_token_raw` keys of `google`.

#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"

namespace corvane::config {

#define CREATE_TOKEN_FIELDS(F)                                                                     \
  F(std::optional<std::string>, audience, .omit_when_absent())                                     \
  F(std::optional<std::vector<std::string>>, scopes,                                               \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, sub, .omit_when_absent())                                          \
  F(std::optional<bool>, use_id_token,                                                             \
    .omit_when_absent())
struct CreateToken {
  CORVANE_RECORD_FIELDS(CREATE_TOKEN_FIELDS)
  bool operator==(const CreateToken&) const = default;
};

}  // namespace corvane::config
