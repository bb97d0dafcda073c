#include "config/types/compare_value.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(CompareValueTarget, COMPARE_VALUE_TARGET_FIELDS)
CORVANE_RECORD_INFO(CompareValueFilePath, COMPARE_VALUE_FILE_PATH_FIELDS)

}  // namespace corvane::config
