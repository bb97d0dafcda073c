#include "config/types/document_operation.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(DocumentOperation, DOCUMENT_OPERATION_FIELDS)

}  // namespace corvane::config
