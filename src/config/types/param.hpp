#pragma once
// An interface parameter: where its value comes from, its default, its validation and the message
// a failed validation gives.

#include <optional>
#include <string>

#include "config/model/record.hpp"
#include "config/types/test.hpp"

namespace corvane::config {

#define PARAM_FIELDS(F)                                                                            \
  F(std::optional<std::string>, value, .omit_when_absent())                                        \
  F(std::optional<std::string>, default_value, .omit_when_absent())                                \
  F(std::optional<std::string>, error_message, .omit_when_absent())                                \
  F(std::optional<Test>, validate, .omit_when_absent())
struct Param {
  CORVANE_RECORD_FIELDS(PARAM_FIELDS)
  bool operator==(const Param&) const = default;
};

}  // namespace corvane::config
