#include "config/types/ip_info.hpp"

namespace corvane::config {

// Keys beside the six are passed over, whatever their value.
CORVANE_RECORD_INFO(IpInfo, IP_INFO_FIELDS, .skip_unknown())

}  // namespace corvane::config
