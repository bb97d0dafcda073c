#pragma once
// The number that the ordering operators and `is_between` compare, chosen by the test's
// `data_type`, and the texts that describe a target or explain why it has no such number.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane::assertions {

// Number, String (characters), Array (elements), Object (members), or inferred without a type.
std::optional<double> numeric_measure(const boost::json::value& target,
                                      const std::optional<std::string>& data_type);

std::string ordering_error_text(const boost::json::value& target, std::string_view threshold_text,
                                const std::optional<std::string>& data_type);

// "array length {n}", "object size {n}" or "expected target {value}".
std::string ordering_target_text(const boost::json::value& target);

std::vector<std::string> value_texts(const std::vector<boost::json::value>& list);

// A decimal floating-point text as the float reader takes it (optional sign, "1e3", "inf", "NaN").
std::optional<double> parse_float_text(std::string_view text);

}  // namespace corvane::assertions
