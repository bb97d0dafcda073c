#include "config/types/transform_aggregate.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformAggregate, TRANSFORM_AGGREGATE_FIELDS)

}  // namespace corvane::config
