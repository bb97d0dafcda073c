#include "config/types/pagination.hpp"

namespace corvane::config {

namespace {

}  // namespace

CORVANE_RECORD_INFO(Pagination, PAGINATION_FIELDS, .module_name("http"))

}  // namespace corvane::config
