#include "config/types/on_error.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(OnError, ON_ERROR_FIELDS)

}  // namespace corvane::config
