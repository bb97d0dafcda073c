#pragma once
// The custom log settings of an interface.

#include <optional>
#include <string>

#include "config/model/record.hpp"

namespace corvane::config {

#define CUSTOM_LOG_FIELDS(F)                                                 \
  F(std::optional<std::string>, level, .doc("Level word of the custom log")) \
  F(std::optional<bool>, body, .doc("Log the request body"))                 \
  F(std::optional<bool>, params, .doc("Log the request parameters"))         \
  F(std::optional<bool>, headers, .doc("Log the request headers"))
struct CustomLog {
  CORVANE_RECORD_FIELDS(CUSTOM_LOG_FIELDS)
  bool operator==(const CustomLog&) const = default;
};

}  // namespace corvane::config
