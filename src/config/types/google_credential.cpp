#include "config/types/google_credential.hpp"

namespace corvane::config {

namespace {

}  // namespace

CORVANE_RECORD_INFO(GoogleCredential, GOOGLE_CREDENTIAL_FIELDS, .module_name("google"))

}  // namespace corvane::config
