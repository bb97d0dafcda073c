#pragma once
// Options of the `verify_signature` check: an Ed25519 signature over the value.

#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define VERIFY_SIGNATURE_FIELDS(F)                                                                 \
  F(std::string, public_key, .key_setting("verify_signature.public_key"))                          \
  F(std::string, signature, )
struct VerifySignature {
  CORVANE_RECORD_FIELDS(VERIFY_SIGNATURE_FIELDS)
  bool operator==(const VerifySignature&) const = default;
};

}  // namespace corvane::config
