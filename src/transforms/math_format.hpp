#pragma once
// The math kind's pieces: building the expression from an object's members and turning the
// evaluated value into JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/types/transform_math.hpp"
#include "transforms/math_expr.hpp"

namespace corvane::transforms {

// Every "target.{name}" (the name ends at white space or one of + - * / ( )) replaced by the
// literal of the value found at that simple path in the snapshot; references that find nothing
// stay as written (and fail as unknown identifiers). Each reference that finds nothing, or finds
// null, is added to `unfilled` (as "target.{name}", with whether it found null).
struct UnfilledReference {
  std::string reference;
  bool null = false;
};
std::string substitute_references(std::string_view expression, const boost::json::value& snapshot,
                                  std::vector<UnfilledReference>* unfilled = nullptr);

// The failure of an expression whose evaluation failed: when references found no value, what
// the data lacks (a missing input member reads so, not as a word of the expression); else the
// evaluator's message.
std::string math_failure(std::string_view name, std::string_view expression,
                         const std::vector<UnfilledReference>& unfilled,
                         std::string_view evaluator_message);

// A JSON value as an expression literal: numbers (and texts that are plain numbers) as numbers,
// negative ones in parentheses; other texts as quoted string literals; anything else as its JSON
// text, which the language does not accept.
std::string expression_literal(const boost::json::value& v);

// Whole-text float reading: sign, digits with at most one point, optional exponent; inf, infinity
// and nan in any case.
std::optional<double> read_float_text(std::string_view text);

boost::json::value format_math_float(double x, std::optional<std::int64_t> decimal_places,
                                     bool to_text);
boost::json::value format_math_result(const math::Value& v,
                                      std::optional<config::MathEvalType> eval_type,
                                      std::optional<std::int64_t> decimal_places, bool to_text);

}  // namespace corvane::transforms
