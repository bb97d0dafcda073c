#include "config/types/interface.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Interface, INTERFACE_FIELDS)

}  // namespace corvane::config
