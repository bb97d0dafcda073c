#pragma once
// The DNS backend of service discovery: the `dns` key of `discover`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define DISCOVER_DNS_FIELDS(F)                                                                     \
  F(std::string, name, .doc("The DNS name to resolve, optionally with its own port"))              \
  F(std::optional<std::string>, exclude_self,                                                      \
    .omit_when_absent().doc("This node's address, dropped from the results"))
struct DiscoverDns {
  CORVANE_RECORD_FIELDS(DISCOVER_DNS_FIELDS)
  bool operator==(const DiscoverDns&) const = default;
};

}  // namespace corvane::config
