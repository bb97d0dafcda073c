#include "config/types/generate_bytes.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(GenerateBytes, GENERATE_BYTES_FIELDS)

}  // namespace corvane::config
