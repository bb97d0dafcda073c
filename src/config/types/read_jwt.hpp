#pragma once
// Settings of the `read_jwt` transform: a token's payload read out under a key.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define READ_JWT_FIELDS(F)                                                                        \
  F(std::string, key, .doc("Member that receives the decoded payload"))                           \
  F(std::string, token, .doc("Path of the token within the data"))
struct ReadJWT {
  CORVANE_RECORD_FIELDS(READ_JWT_FIELDS)
  bool operator==(const ReadJWT&) const = default;
};

}  // namespace corvane::config
