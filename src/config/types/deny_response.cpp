#include "config/types/deny_response.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(DenyResponse, DENY_RESPONSE_FIELDS)

}  // namespace corvane::config
