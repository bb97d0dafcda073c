#include "config/types/transform_parse_xlsx.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTransformParseXlsxFieldDocs[] = {
    {"value", R"md(JSON path to the base64 text of the workbook; `""` means the whole action data.)md"},
    {"key", "Key the rows are written under."},
    {"sheet", "Name of the sheet to read. Default: the first sheet."},
    {"headers", R"md(Treat the first row as column names, so each later row becomes an object keyed by
them. Default `true`. Set `false` when the first row is data; every row then becomes
an array.)md"},
    {"limit", R"md(Number of rows to read. Default 10000: a sheet can hold a million rows, and
returning all of them as JSON is never what a caller wants.)md"},
    {"encoding", R"md(How the file is encoded: "base64" or "base64url". Default "base64".)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformParseXlsx,
                    TRANSFORM_PARSE_XLSX_FIELDS, .docs(kTransformParseXlsxFieldDocs))

}  // namespace corvane::config
