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
  F(std::optional<DiscoverDns>, dns, .omit_when_absent()                                           \
    .doc("DNS backend: every address behind one name"))                                            \
  F(std::optional<DiscoverKubernetes>, kubernetes,                                                 \
    .omit_when_absent().doc("Kubernetes backend: the pods of a service"))                          \
  F(std::optional<DiscoverDocker>, docker, .omit_when_absent()                                     \
    .doc("Docker backend: containers of the Engine API"))                                          \
  F(std::optional<std::vector<std::string>>, static_, .key("static").reader(read_static_members)   \
    .omit_when_absent().doc("Fixed list of host:port entries"))                                    \
  F(std::optional<DiscoverFilter>, include, .omit_when_absent()                                    \
    .doc("Keep only the members that match"))                                                      \
  F(std::optional<DiscoverFilter>, exclude, .omit_when_absent()                                    \
    .doc("Drop the members that match"))                                                           \
  F(std::optional<DiscoverPort>, port, .omit_when_absent()                                         \
    .doc("Port of members whose backend gives none"))                                              \
  F(std::optional<std::string>, scheme, .omit_when_absent().doc("Scheme of each member's URL"))    \
  F(std::optional<std::uint64_t>, cache_ttl_secs, .omit_when_absent()                              \
    .doc("Seconds a discovery result is reused"))                                                  \
  F(std::optional<bool>, fail_when_empty, .omit_when_absent()                                      \
    .doc("Fail the action when no member is found"))
struct Discover {
  CORVANE_RECORD_FIELDS(DISCOVER_FIELDS)
  bool operator==(const Discover&) const = default;
};

}  // namespace corvane::config
