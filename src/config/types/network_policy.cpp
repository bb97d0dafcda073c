#include "config/types/network_policy.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(NetworkPolicy, NETWORK_POLICY_FIELDS)

}  // namespace corvane::config
