/*
 * Registers the Aws record under the module name `aws`.
 */
#include "config/types/aws.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Aws, AWS_FIELDS, .module_name("aws"))

}  // namespace corvane::config
