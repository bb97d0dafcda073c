#pragma once
// Settings of a service-discovery step: the `discover` key of an action.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/model/record.hpp"
#include "config/types/discover_dns.hpp"
#include "config/types/discover_docker.hpp"
#include "config/types/discover_filter.hpp"
#include "config/types/discover_kubernetes.hpp"
#include "config/types/discover_port.hpp"
#include "config/types/discover_static.hpp"

namespace corvane::config {

#define DISCOVER_FIELDS(F)                                                                         \
  F(std::optional<DiscoverDns>, dns, .omit_when_absent())                                          \
  F(std::optional<DiscoverKubernetes>, kubernetes,                                                 \
    .omit_when_absent())                                                                           \
  F(std::optional<DiscoverDocker>, docker, .omit_when_absent())                                    \
  F(std::optional<std::vector<std::string>>, static_, .key("static").reader(read_static_members)   \
    .omit_when_absent())                                                                           \
  F(std::optional<DiscoverFilter>, include, .omit_when_absent())                                   \
  F(std::optional<DiscoverFilter>, exclude, .omit_when_absent())                                   \
  F(std::optional<DiscoverPort>, port, .omit_when_absent())                                        \
  F(std::optional<std::string>, scheme, .omit_when_absent())                                       \
  F(std::optional<std::uint64_t>, cache_ttl_secs, .omit_when_absent())                             \
  F(std::optional<bool>, fail_when_empty, .omit_when_absent())
struct Discover {
  CORVANE_RECORD_FIELDS(DISCOVER_FIELDS)
  bool operator==(const Discover&) const = default;
};

}  // namespace corvane::config
