#include "config/types/transform_parse_pdf.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformParsePdf, TRANSFORM_PARSE_PDF_FIELDS)

}  // namespace corvane::config
