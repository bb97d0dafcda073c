#include "config/types/transform_parse_xlsx.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformParseXlsx, TRANSFORM_PARSE_XLSX_FIELDS)

}  // namespace corvane::config
