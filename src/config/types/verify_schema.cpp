#include "config/types/verify_schema.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(FieldType, FIELD_TYPE_FIELDS)
CORVANE_RECORD_INFO(VerifySchema, VERIFY_SCHEMA_FIELDS)

}  // namespace corvane::config
