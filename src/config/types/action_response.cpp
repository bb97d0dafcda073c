/*
 * Supplies the record information for ActionResponse from its field list.
 */
#include "config/types/action_response.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ActionResponse, ACTION_RESPONSE_FIELDS)

}  // namespace corvane::config
