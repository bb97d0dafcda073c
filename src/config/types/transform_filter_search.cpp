#include "config/types/transform_filter_search.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(TransformFilterSearch, TRANSFORM_FILTER_SEARCH_FIELDS)

}  // namespace corvane::config
