#pragma once
// The containment and pattern operators: `contains` and `not_contains` on texts, arrays and
// objects, the character classes, prefixes and suffixes, LIKE patterns and regular expressions.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "assertions/outcome.hpp"

namespace corvane::config {
struct ContainsAny;
}

namespace corvane::assertions {

void check_contains_text(CheckContext& ctx, std::string_view target);
void check_not_contains_text(CheckContext& ctx, std::string_view target);
void check_allowed_lists_text(CheckContext& ctx, std::string_view op, std::string_view target,
                              const config::ContainsAny& any);

void record_char_class(CheckContext& ctx, std::string_view flag, std::string_view class_words,
                       std::string_view target, bool expected, bool found);
void check_contains_alphabetic(CheckContext& ctx, std::string_view target);
void check_contains_special(CheckContext& ctx, std::string_view target);

// Prefix/suffix, LIKE, `not_regex`, then `regex`.
void check_text_patterns(CheckContext& ctx, std::string_view target);

// True when the operand is empty: the failure is recorded and the operator must be skipped.
bool reject_empty_operand(CheckContext& ctx, std::string_view op, std::size_t operand_length);

void check_object_containment(const std::string& label, const boost::json::object& target,
                              const config::Test& test, TestOutcome& outcome);
void check_array_containment(const std::string& label, const boost::json::array& target,
                             const config::Test& test, TestOutcome& outcome);

}  // namespace corvane::assertions
