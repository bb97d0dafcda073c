#pragma once
// The Docker Engine backend of service discovery: the `docker` key of `discover`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define DISCOVER_DOCKER_FIELDS(F)                                                                  \
  F(std::optional<NameMap<std::string>>, labels,                                                   \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, network,                                                           \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, socket,                                                            \
    .omit_when_absent())
struct DiscoverDocker {
  CORVANE_RECORD_FIELDS(DISCOVER_DOCKER_FIELDS)
  bool operator==(const DiscoverDocker&) const = default;
};

}  // namespace corvane::config
