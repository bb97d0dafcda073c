/*
 * Registers the upload and signed-address records, both under the module name `aws`.
 */
#include "config/types/aws_upload_object.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(AwsUploadObject, AWS_UPLOAD_OBJECT_FIELDS, .module_name("aws"))
CORVANE_RECORD_INFO(AwsGetSignedUploadUrl, AWS_GET_SIGNED_UPLOAD_URL_FIELDS, .module_name("aws"))

}  // namespace corvane::config
