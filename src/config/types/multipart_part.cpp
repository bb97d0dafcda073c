#include "config/types/multipart_part.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(MultipartPart, MULTIPART_PART_FIELDS)

}  // namespace corvane::config
