/*
 * Describes the older multipart types: each of the two records gets its own CORVANE_RECORD_INFO
 * call, and the variant over them gets its text through schema_docs.
 */
#include "config/types/multipart_data.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kMultipartFileDoc = "Deprecated: use [`MultipartPart`] via the `multipart` field instead.";

}  // namespace

// The module name `http` is given for both records and again as the first member of
// MultipartData::schema_docs, so a change to it touches three places.
CORVANE_RECORD_INFO(MultipartFile,
                    MULTIPART_FILE_FIELDS, .module_name("http").doc(kMultipartFileDoc))
namespace {

constexpr std::string_view kMultipartTextDoc = "Deprecated: use [`MultipartPart`] via the `multipart` field instead.";

}  // namespace

CORVANE_RECORD_INFO(MultipartText,
                    MULTIPART_TEXT_FIELDS, .module_name("http").doc(kMultipartTextDoc))

const SchemaDocs MultipartData::schema_docs{
    "http",
    "Deprecated: use [`MultipartPart`] via the `multipart` field instead.",
    {}};

}  // namespace corvane::config
