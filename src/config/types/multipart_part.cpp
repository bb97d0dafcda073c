/*
 * Describes the MultipartPart record, one part of a form-data request, by passing a summary and a
 * table of field texts to CORVANE_RECORD_INFO under the module name `http`.
 */
#include "config/types/multipart_part.hpp"

namespace corvane::config {

namespace {

// The struct holds the three content sources as independent optionals, so 8 combinations of
// present and absent can be stored and 3 of them meet this rule.
constexpr std::string_view kMultipartPartDoc = R"md(A single part of a `multipart/form-data` request. Exactly one of `value`, `b64` or
`file_path` must be provided per part; all other fields are optional.)md";

// The `mime` text describes a chain of fallbacks for binary parts: an explicit type wins, then the
// extension of `filename` (`photo.png` gives `image/png`), then `application/octet-stream`.
constexpr std::pair<std::string_view, std::string_view> kMultipartPartFieldDocs[] = {
    {"name", "Form field name: the `name` attribute sent in `Content-Disposition`."},
    {"value", R"md(Plain text value, for non-binary form fields. Mutually exclusive with `b64` and
`file_path`.)md"},
    {"b64", R"md(Base64-encoded binary data, decoded before sending. Mutually exclusive with `value`
and `file_path`.)md"},
    {"file_path", R"md(Path of a file to read and send as binary data. Not permitted in managed/hosted mode,
where `b64` serves instead. Mutually exclusive with `value` and `b64`.)md"},
    {"filename", R"md(File name sent in the `Content-Disposition` header of this part (e.g. `photo.png`).
Optional for binary parts; not meaningful for plain text parts.)md"},
    {"mime", R"md(MIME type of this part (e.g. `image/png`, `application/pdf`). When omitted on a binary
part it is guessed from the extension of `filename`, falling back to
`application/octet-stream` when neither is available.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(MultipartPart,
                    MULTIPART_PART_FIELDS, .module_name("http").doc(kMultipartPartDoc).docs(kMultipartPartFieldDocs))

}  // namespace corvane::config
