#include "config/types/idempotency.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Idempotency, IDEMPOTENCY_FIELDS)

}  // namespace corvane::config
