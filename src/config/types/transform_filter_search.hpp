#pragma once
// Settings of the `filter` transform: the items of an array kept when every condition holds, each
// condition a test applied to the value at a path inside the item.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/test.hpp"

namespace corvane::config {

#define TRANSFORM_FILTER_SEARCH_FIELDS(F)                                                          \
  F(std::optional<std::string>, target,                                                            \
        .presence(Presence::NullWhenAbsent))                                                       \
  F(NameMap<Test>, conditions, )
struct TransformFilterSearch {
  CORVANE_RECORD_FIELDS(TRANSFORM_FILTER_SEARCH_FIELDS)
  bool operator==(const TransformFilterSearch&) const = default;
};

}  // namespace corvane::config
