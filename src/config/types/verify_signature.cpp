#include "config/types/verify_signature.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(VerifySignature, VERIFY_SIGNATURE_FIELDS)

}  // namespace corvane::config
