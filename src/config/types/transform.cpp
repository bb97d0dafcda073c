#include "config/types/transform.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Transform, TRANSFORM_FIELDS)

}  // namespace corvane::config
