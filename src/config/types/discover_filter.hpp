#pragma once
// Regular-expression conditions on discovered members: the `include` and `exclude` keys of
// `discover`.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define DISCOVER_FILTER_FIELDS(F)                                                                  \
  F(std::optional<std::string>, name, .omit_when_absent())                                         \
  F(std::optional<std::string>, image, .omit_when_absent())                                        \
  F(std::optional<std::string>, namespace_, .key("namespace")                                      \
    .omit_when_absent())
struct DiscoverFilter {
  CORVANE_RECORD_FIELDS(DISCOVER_FILTER_FIELDS)
  bool operator==(const DiscoverFilter&) const = default;
};

}  // namespace corvane::config
