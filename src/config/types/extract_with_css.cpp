#include "config/types/extract_with_css.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(ExtractWithCss, EXTRACT_WITH_CSS_FIELDS)

}  // namespace corvane::config
