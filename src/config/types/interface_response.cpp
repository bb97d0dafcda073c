#include "config/types/interface_response.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(InterfaceResponse, INTERFACE_RESPONSE_FIELDS)

}  // namespace corvane::config
