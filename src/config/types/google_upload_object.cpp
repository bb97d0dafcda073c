#include "config/types/google_upload_object.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(GoogleUploadObject, GOOGLE_UPLOAD_OBJECT_FIELDS, .module_name("google"))
CORVANE_RECORD_INFO(GoogleGetSignedUploadUrl,
                    GOOGLE_GET_SIGNED_UPLOAD_URL_FIELDS, .module_name("google"))

}  // namespace corvane::config
