#pragma once
// Settings of the `math` transform: arithmetic expressions over the step's data, each result
// written under its output field name.

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/choice.hpp"
#include "config/model/record.hpp"
#include "config/reading/integer_forms.hpp"

namespace corvane::config {

// The result type a math step forces on its results.
enum class MathEvalType { Int, Float, String, Bool };

template <>
inline const WordEnum word_enum<MathEvalType>{"MathEvalType", {"int", "float", "string", "bool"}};

#define TRANSFORM_MATH_FIELDS(F)                                                                   \
  F(std::optional<std::string>, target,                                                            \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(NameMap<std::string>, expressions, )                                                           \
  F(std::optional<bool>, to_string,                                                                \
    .presence(Presence::NullWhenAbsent))                                                           \
  F(std::optional<std::int64_t>, decimal_places,                                                   \
    .presence(Presence::NullWhenAbsent).reader(read_in_64_bits<std::int64_t>))                     \
  F(std::optional<MathEvalType>, eval_type,                                                        \
    .presence(Presence::NullWhenAbsent))
struct TransformMath {
  CORVANE_RECORD_FIELDS(TRANSFORM_MATH_FIELDS)
  bool operator==(const TransformMath&) const = default;
};

}  // namespace corvane::config
