#include "config/types/pagination.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Pagination, PAGINATION_FIELDS)

}  // namespace corvane::config
