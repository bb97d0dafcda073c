#include "config/types/document_operation.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kDocumentOperationFieldDocs[] = {
    {"database", R"md(Name of the database on the connection (the MongoDB, Cosmos or DocumentDB
database). Not the action's `database` key, which names the connection in
`global.databases`.)md"},
    {"collection", "The collection to operate on."},
    {"operation", R"md(Which operation to perform. The engine dispatches on this string; an unrecognised
value fails the action instead of falling back to any operation. The supported
operations are the ones listed as examples.)md"},
    {"filter", R"md(The query selector, used by the read, update and delete operations.

## Example
```yaml
filter: '{"email": "a|body::email|"}'
```)md"},
    {"pipeline", R"md(The pipeline stages for `aggregate`; every other operation ignores it.)md"},
    {"insert", "The document or documents to write, for `insertOne` and `insertMany`."},
    {"delete", R"md(Reserved for delete payloads. What a delete removes is selected by `filter`, not
by this property.)md"},
    {"update", R"md(The update document for `updateOne` and `updateMany`, operators included (for
instance a `$set` object).)md"},
    {"options", R"md(Driver options passed through unchanged for this operation, such as `projection`,
`sort`, `limit` or `upsert`. Which keys apply depends on the operation.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(DocumentOperation,
                    DOCUMENT_OPERATION_FIELDS, .docs(kDocumentOperationFieldDocs))

}  // namespace corvane::config
