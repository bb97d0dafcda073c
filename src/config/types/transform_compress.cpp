#include "config/types/transform_compress.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformCompress, TRANSFORM_COMPRESS_FIELDS)
CORVANE_RECORD_INFO(TransformDecompress, TRANSFORM_DECOMPRESS_FIELDS)

}  // namespace corvane::config
