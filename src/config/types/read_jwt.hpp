#pragma once
// Settings of the `read_jwt` transform: a token's payload read out under a key.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define READ_JWT_FIELDS(F)                                                                         \
  F(std::string, key, )                                                                            \
  F(std::string, token, )
struct ReadJWT {
  CORVANE_RECORD_FIELDS(READ_JWT_FIELDS)
  bool operator==(const ReadJWT&) const = default;
};

}  // namespace corvane::config
