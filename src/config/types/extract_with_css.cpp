#include "config/types/extract_with_css.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kExtractWithCssFieldDocs[] = {
    {"value", R"md(JSON path to the HTML string within the action's data; `""` means the data itself is
the HTML, which is what an HTTP action fetching a page yields.)md"},
    {"selector", R"md(A CSS selector in the grammar browsers accept: "article h2.title",
`a[href^="https"]`, "tr td:nth-child(2)".)md"},
    {"key", "Key the result is written under."},
    {"attribute", R"md(Take this attribute of each matched element instead of its text. A matched element
without the attribute contributes null, so a result with `all: true` stays
index-aligned with the matched elements of the page.)md"},
    {"html", R"md(Take each matched element's inner HTML instead of its text. Cannot be combined with
`attribute`.)md"},
    {"all", R"md(Return every match as an array. Without it only the first match is returned, or
null when the selector matched nothing.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(ExtractWithCss, EXTRACT_WITH_CSS_FIELDS, .docs(kExtractWithCssFieldDocs))

}  // namespace corvane::config
