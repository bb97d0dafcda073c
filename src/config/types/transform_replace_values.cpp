/*
 * Gives the replacement settings their record info from the field list.
 */
#include "config/types/transform_replace_values.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformReplaceValues, TRANSFORM_REPLACE_VALUES_FIELDS)

}  // namespace corvane::config
