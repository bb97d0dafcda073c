#include "config/types/discover_kubernetes.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(DiscoverKubernetes, DISCOVER_KUBERNETES_FIELDS)

}  // namespace corvane::config
