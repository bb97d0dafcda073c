#include "config/types/discover_filter.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(DiscoverFilter, DISCOVER_FILTER_FIELDS)

}  // namespace corvane::config
