#include "config/types/test.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Test, TEST_FIELDS)

}  // namespace corvane::config
