/*
 * Registers the AwsCredential record under the module name `aws`.
 */
#include "config/types/aws_credential.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(AwsCredential, AWS_CREDENTIAL_FIELDS, .module_name("aws"))

}  // namespace corvane::config
