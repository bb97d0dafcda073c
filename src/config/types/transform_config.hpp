#pragma once
// The value of the text-conversion transform kinds (b64_encode, parse_csv, to_csv, ...): either
// the path of the value to convert in place, or a path and the key that receives the result.

#include <string>
#include <string_view>
#include <variant>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"

namespace corvane::config {

#define CUSTOM_TRANSFORM_FIELDS(F)                                                                 \
  F(std::string, key, )                                                                            \
  F(std::string, json_path, )
struct CustomTransform {
  CORVANE_RECORD_FIELDS(CUSTOM_TRANSFORM_FIELDS)
  bool operator==(const CustomTransform&) const = default;
};

// Direct (a path; the result takes the value's place) or Custom, tried in that order.
struct TransformConfig : std::variant<std::string, CustomTransform> {
  using variant::variant;
  static constexpr std::string_view choice_name = "TransformConfig";
  bool operator==(const TransformConfig&) const = default;
};

}  // namespace corvane::config
