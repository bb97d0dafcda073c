/*
 * Gives the signature settings their record info, with a text for the record and one for each
 * field.
 */
#include "config/types/verify_signature.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kVerifySignatureDoc = R"md(Ed25519 signature verification parameters.

## Example
```yaml
value: request_body
verify_signature:
  public_key: "3d4017..."  # hex-encoded Ed25519 public key
  signature: "e5564a..."   # hex-encoded signature bytes
```)md";

// In hex an Ed25519 public key of 32 bytes takes 64 characters, and a signature of 64 bytes takes
// 128.
constexpr std::pair<std::string_view, std::string_view> kVerifySignatureFieldDocs[] = {
    {"public_key", "Hex-encoded Ed25519 public key."},
    {"signature", "Hex-encoded signature bytes to verify against the target value."},
};

}  // namespace

CORVANE_RECORD_INFO(VerifySignature,
                    VERIFY_SIGNATURE_FIELDS, .doc(kVerifySignatureDoc).docs(kVerifySignatureFieldDocs))

}  // namespace corvane::config
