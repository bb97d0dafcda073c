#include "config/types/transform_extract_array.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformExtractArray, TRANSFORM_EXTRACT_ARRAY_FIELDS, .skip_unknown())

}  // namespace corvane::config
