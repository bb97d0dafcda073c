/*
 * Gives the math settings their record info, joining the header's field list with a text for each
 * of its five fields.
 */
#include "config/types/transform_math.hpp"

namespace corvane::config {

namespace {

// Each pair starts with the field's name as the list spells it, so renaming a field means renaming
// it here too. The rounding example is a true tie, as 2.125 has an exact binary form.
constexpr std::pair<std::string_view, std::string_view> kTransformMathFieldDocs[] = {
    {"target", R"md(JSON path of the object the expressions apply to. When absent, the root of the data.)md"},
    {"expressions", R"md(Output field name to expression, for example `total: "target.price * target.quantity"`.
Inside an expression a field of the target object is written with the `target.`
prefix, which is the token that is resolved; a bare field name is left unchanged and
does not resolve.)md"},
    {"to_string", R"md(Render the result as a string. Together with `decimal_places` this keeps trailing
zeros ("10.00" rather than "10"), as money values are usually shown.)md"},
    {"decimal_places", R"md(Round the result to this many decimal places, half away from zero (2.125 becomes
2.13). The result stays a number unless `to_string` or an `eval_type` of "string"
asks for text.)md"},
    {"eval_type", R"md(Force the type of the result, for example "int" to truncate. Rounding by
`decimal_places` applies to any floating-point result without it.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformMath, TRANSFORM_MATH_FIELDS, .docs(kTransformMathFieldDocs))

}  // namespace corvane::config
