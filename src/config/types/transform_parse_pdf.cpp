/*
 * Gives the PDF settings their record info and a text for each field.
 */
#include "config/types/transform_parse_pdf.hpp"

namespace corvane::config {

namespace {

// The two encodings differ in their alphabet: base64url writes `-` and `_` where base64 writes `+`
// and `/`.
constexpr std::pair<std::string_view, std::string_view> kTransformParsePdfFieldDocs[] = {
    {"value", R"md(JSON path to the base64 text of the PDF; `""` means the whole action data.)md"},
    {"key", "Key the extracted text is written under."},
    {"encoding", R"md(How the file is encoded: "base64" or "base64url". Default "base64".)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformParsePdf,
                    TRANSFORM_PARSE_PDF_FIELDS, .docs(kTransformParsePdfFieldDocs))

}  // namespace corvane::config
