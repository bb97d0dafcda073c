#include "config/types/retry.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Retry, RETRY_FIELDS)

}  // namespace corvane::config
