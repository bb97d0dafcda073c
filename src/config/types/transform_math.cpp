#include "config/types/transform_math.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformMath, TRANSFORM_MATH_FIELDS)

}  // namespace corvane::config
