#include "config/types/discover.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(Discover, DISCOVER_FIELDS)

}  // namespace corvane::config
