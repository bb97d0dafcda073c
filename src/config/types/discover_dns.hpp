#pragma once
// The DNS backend of service discovery: the `dns` key of `discover`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define DISCOVER_DNS_FIELDS(F)                                                                     \
  F(std::string, name, )                                                                           \
  F(std::optional<std::string>, exclude_self,                                                      \
    .omit_when_absent())
struct DiscoverDns {
  CORVANE_RECORD_FIELDS(DISCOVER_DNS_FIELDS)
  bool operator==(const DiscoverDns&) const = default;
};

}  // namespace corvane::config
