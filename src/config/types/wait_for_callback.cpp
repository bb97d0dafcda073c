#include "config/types/wait_for_callback.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(WaitForCallback, WAIT_FOR_CALLBACK_FIELDS)

}  // namespace corvane::config
