/*
 * Builds the record description of Secret from its field list, under module `secrets`.
 */
#include "config/types/secret.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Secret, SECRET_FIELDS, .module_name("secrets"))

}  // namespace corvane::config
