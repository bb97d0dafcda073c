/*
 * Names the record info of the extract-array settings, tying the header's field list to one
 * description per field and letting unknown keys pass.
 */
#include "config/types/transform_extract_array.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTransformExtractArrayFieldDocs[] = {
    {"from", "The JSON path to the starting array"},
    {"paths", "Array of JSON paths to extract values from each element"},
    {"flatten", "Whether to flatten nested arrays"},
    {"dedupe", "Whether to remove duplicates"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformExtractArray,
                    TRANSFORM_EXTRACT_ARRAY_FIELDS, .skip_unknown().docs(kTransformExtractArrayFieldDocs))

}  // namespace corvane::config
