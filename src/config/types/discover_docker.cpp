#include "config/types/discover_docker.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kDiscoverDockerDoc = "Docker Engine API discovery.";

constexpr std::pair<std::string_view, std::string_view> kDiscoverDockerFieldDocs[] = {
    {"labels", R"md(Container labels to match, e.g. `com.docker.compose.service: api`. All listed labels
must match.)md"},
    {"network", R"md(The Docker network whose address is reported for each container. With several
networks attached and none chosen, the first is used.)md"},
    {"socket", R"md(Path or URL of the Docker Engine socket. Default `/var/run/docker.sock`.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(DiscoverDocker,
                    DISCOVER_DOCKER_FIELDS, .module_name("discover").doc(kDiscoverDockerDoc).docs(kDiscoverDockerFieldDocs))

}  // namespace corvane::config
