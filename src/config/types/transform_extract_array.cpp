#include "config/types/transform_extract_array.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTransformExtractArrayFieldDocs[] = {
    {"from", "JSON path to the starting array."},
    {"paths", "JSON paths of the values extracted from each element."},
    {"flatten", "Flatten nested arrays."},
    {"dedupe", "Remove duplicate values."},
};

}  // namespace

CORVANE_RECORD_INFO(TransformExtractArray,
                    TRANSFORM_EXTRACT_ARRAY_FIELDS, .skip_unknown().docs(kTransformExtractArrayFieldDocs))

}  // namespace corvane::config
