#include "config/types/discover_docker.hpp"

namespace corvane::config {

CORVANE_RECORD_INFO(DiscoverDocker, DISCOVER_DOCKER_FIELDS)

}  // namespace corvane::config
