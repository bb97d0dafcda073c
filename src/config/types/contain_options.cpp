#include "config/types/contain_options.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ContainsAny, CONTAINS_ANY_FIELDS)
CORVANE_RECORD_INFO(ContainsAdv, CONTAINS_ADV_FIELDS)

}  // namespace corvane::config
