#include "config/types/discover_dns.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(DiscoverDns, DISCOVER_DNS_FIELDS)

}  // namespace corvane::config
