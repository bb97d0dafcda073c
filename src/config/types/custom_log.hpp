#pragma once
// The custom log settings of an interface.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define CUSTOM_LOG_FIELDS(F)                                                                       \
  F(std::optional<std::string>, level, )                                                           \
  F(std::optional<bool>, body, )                                                                   \
  F(std::optional<bool>, params, )                                                                 \
  F(std::optional<bool>, headers, )
struct CustomLog {
  CORVANE_RECORD_FIELDS(CUSTOM_LOG_FIELDS)
  bool operator==(const CustomLog&) const = default;
};

}  // namespace corvane::config
