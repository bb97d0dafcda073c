#include "config/types/emit_metric.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(EmitMetric, EMIT_METRIC_FIELDS)

}  // namespace corvane::config
