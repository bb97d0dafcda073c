#include "config/types/param.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Param, PARAM_FIELDS)

}  // namespace corvane::config
