/*
 * Gives the password settings their record info from the field list.
 */
#include "config/types/transform_password_gen.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformPasswordGen, TRANSFORM_PASSWORD_GEN_FIELDS)

}  // namespace corvane::config
