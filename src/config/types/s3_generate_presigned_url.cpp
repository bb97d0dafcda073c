#include "config/types/s3_generate_presigned_url.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(S3GeneratePresignedURL, S3_GENERATE_PRESIGNED_URL_FIELDS)

}  // namespace corvane::config
