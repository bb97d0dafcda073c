/*
 * Expands the record information of CustomTransform from its header's field list, without
 * documentation texts.
 */
#include "config/types/transform_config.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CustomTransform, CUSTOM_TRANSFORM_FIELDS)

}  // namespace corvane::config
