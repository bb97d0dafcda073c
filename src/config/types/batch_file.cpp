#include "config/types/batch_file.hpp"

namespace corvane::config {

// Members beside the four are passed over, whatever their value.
CORVANE_RECORD_INFO(BatchFile, BATCH_FILE_FIELDS, .skip_unknown())

}  // namespace corvane::config
