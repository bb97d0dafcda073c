#include "config/types/network_rules.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(IpRule, IP_RULE_FIELDS)
CORVANE_RECORD_INFO(GeoRule, GEO_RULE_FIELDS)
CORVANE_RECORD_INFO(AsnRule, ASN_RULE_FIELDS)

}  // namespace corvane::config
