/*
 * Gives the filter settings their record info, built from the header's field list.
 */
#include "config/types/transform_filter_search.hpp"

namespace corvane::config {

namespace {

// Only `conditions` has a text here; `target` is in the field list without one, so a description
// for it would be a new pair.
constexpr std::pair<std::string_view, std::string_view> kTransformFilterSearchFieldDocs[] = {
    {"conditions", R"md(Conditions an element must meet to stay in the result. Each key is a path into the
element (such as `.age` or `.status`) and each value is an assertion applied to the
value at that path (such as `is_greater_than` or `is_equal_to`).)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformFilterSearch,
                    TRANSFORM_FILTER_SEARCH_FIELDS, .docs(kTransformFilterSearchFieldDocs))

}  // namespace corvane::config
