#pragma once
// The Kubernetes backend of service discovery: the `kubernetes` key of `discover`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define DISCOVER_KUBERNETES_FIELDS(F)                                                              \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())                                                                           \
  F(std::optional<std::string>, label_selector, .omit_when_absent())                               \
  F(std::optional<std::string>, field_selector, .omit_when_absent())                               \
  F(std::optional<std::string>, port_name,                                                         \
    .omit_when_absent())                                                                           \
  F(std::optional<bool>, ready_only,                                                               \
    .omit_when_absent())
struct DiscoverKubernetes {
  CORVANE_RECORD_FIELDS(DISCOVER_KUBERNETES_FIELDS)
  bool operator==(const DiscoverKubernetes&) const = default;
};

}  // namespace corvane::config
