/*
 * Gives the flatten settings their record info from the field list.
 */
#include "config/types/transform_flatten.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformFlatten, TRANSFORM_FLATTEN_FIELDS)

}  // namespace corvane::config
