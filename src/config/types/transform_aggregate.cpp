/*
 * Attaches the user-facing documentation to the TransformAggregate record, pairing the field list
 * from the header with one text for the type and one for each key.
 */
#include "config/types/transform_aggregate.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kTransformAggregateDoc = R"md(Reduce a JSON array to a summary: sum, average, minimum, maximum and count,
optionally grouped.)md";

// The first string of each pair repeats a key of TRANSFORM_AGGREGATE_FIELDS, so renaming a key
// means changing both places. Line breaks inside the raw strings are part of the text.
constexpr std::pair<std::string_view, std::string_view> kTransformAggregateFieldDocs[] = {
    {"over", R"md(JSON path to the array to aggregate. When absent, the whole data is aggregated,
provided it is itself an array.)md"},
    {"key", R"md(Output field that receives the summary. When absent, the summary replaces the data.)md"},
    {"sum", "Fields to sum."},
    {"avg", "Fields to average."},
    {"min", "Fields whose minimum is taken."},
    {"max", "Fields whose maximum is taken."},
    {"count", R"md(Include a row count in the summary. When absent, the count is included only if no
other operation is given.)md"},
    {"group_by", R"md(Fields to group the rows by; the summary is then computed per group and placed
under `groups`.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformAggregate,
                    TRANSFORM_AGGREGATE_FIELDS, .doc(kTransformAggregateDoc).docs(kTransformAggregateFieldDocs))

}  // namespace corvane::config
