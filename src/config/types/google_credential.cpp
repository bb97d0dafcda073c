#include "config/types/google_credential.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(GoogleCredential, GOOGLE_CREDENTIAL_FIELDS)

}  // namespace corvane::config
