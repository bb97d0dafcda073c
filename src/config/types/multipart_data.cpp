#include "config/types/multipart_data.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(MultipartFile, MULTIPART_FILE_FIELDS)
CORVANE_RECORD_INFO(MultipartText, MULTIPART_TEXT_FIELDS)

}  // namespace corvane::config
