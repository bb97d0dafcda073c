/*
 * Gives the spreadsheet settings their record info and a text for each field.
 */
#include "config/types/transform_parse_xlsx.hpp"

namespace corvane::config {

namespace {

// With rows (name, qty) and (bolt, 4), the described default gives one object, name bolt and qty
// 4, while `headers` false gives two arrays. With headers on, a `limit` of 2 covers sheet rows 2
// and 3, since row 1 is not counted.
constexpr std::pair<std::string_view, std::string_view> kTransformParseXlsxFieldDocs[] = {
    {"value", R"md(JSON path to the base64 text of the workbook; `""` means the whole action data.)md"},
    {"key", "Key the rows are written under."},
    {"sheet", "Name of the sheet to read. Default: the first sheet."},
    {"headers", R"md(Treat the first row as column names, so each later row becomes an object keyed by
them. Default `true`. Set `false` when the first row is data; every row then becomes
an array.)md"},
    {"limit", R"md(The most data rows to read, the header row not counted. Default 250,000, the engine's
bound, which a larger `limit` does not raise. The rows past it are left out without a mark
(no error, no log line): a longer sheet gives its first rows, so compare the count with what
the sheet should hold where it may be longer.)md"},
    {"encoding", R"md(How the file is encoded: "base64" or "base64url". Default "base64".)md"},
};

}  // namespace

CORVANE_RECORD_INFO(TransformParseXlsx,
                    TRANSFORM_PARSE_XLSX_FIELDS, .docs(kTransformParseXlsxFieldDocs))

}  // namespace corvane::config
