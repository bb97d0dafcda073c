/*
 * Attaches the Pagination field list to its record information, with module name `http`.
 */
#include "config/types/pagination.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Pagination, PAGINATION_FIELDS, .module_name("http"))

}  // namespace corvane::config
