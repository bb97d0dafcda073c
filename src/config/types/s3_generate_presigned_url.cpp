/*
 * Documents the `operation` key of the presigned URL settings and attaches the field list.
 */
#include "config/types/s3_generate_presigned_url.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kS3GeneratePresignedURLFieldDocs[] = {
    {"operation", R"md("get" or "put"; absent means "get". "get" produces a time-limited download link;
"put" produces a time-limited upload target to which the client sends the file
directly with a PUT request, so the file never passes through the engine.)md"},
};

}  // namespace

// Only `operation` has a text, because its absence carries a meaning ("get") that its type does
// not show.
CORVANE_RECORD_INFO(S3GeneratePresignedURL,
                    S3_GENERATE_PRESIGNED_URL_FIELDS, .docs(kS3GeneratePresignedURLFieldDocs))

}  // namespace corvane::config
