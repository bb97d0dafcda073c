#include "config/types/database.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Database, DATABASE_FIELDS)

}  // namespace corvane::config
