#include "config/types/extract_with_regex.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ExtractWithRegex, EXTRACT_WITH_REGEX_FIELDS)

}  // namespace corvane::config
