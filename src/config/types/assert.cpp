#include "config/types/assert.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Assert, ASSERT_FIELDS)

}  // namespace corvane::config
