/*
 * Registers the BcryptTransform field list without a module name or texts.
 */
#include "config/types/bcrypt_transform.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(BcryptTransform, BCRYPT_TRANSFORM_FIELDS)

}  // namespace corvane::config
