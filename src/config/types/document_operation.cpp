#include "config/types/document_operation.hpp"

namespace corvane::config {

namespace {

constexpr std::pair<std::string_view, std::string_view> kDocumentOperationFieldDocs[] = {
    {"database", R"md(The name of the database on the connection (the MongoDB, Cosmos or DocumentDB
database). It is not the action's `database` key, which names the connection in
`global.databases`.)md"},
    {"collection", "The collection to operate on."},
    {"operation", R"md(Which operation to perform. The engine dispatches on this string; an unrecognised
value fails the action instead of falling back to any operation. The supported
operations are the eleven values listed as examples.)md"},
    {"filter", R"md(The query selector, used by the read and update operations, `findOneAndDelete` and
`findOneAndReplace` (example below); `deleteOne` and `deleteMany` select with `delete`
instead. An object or a string of JSON text. Run-time markers are resolved inside the
parsed JSON, and a request value may not bring member names that begin with `$` unless
the marker is the whole filter.

## Example
```yaml
filter: '{"email": "a|body::email|"}'
```)md"},
    {"pipeline", R"md(The pipeline stages for `aggregate`; every other operation ignores it.)md"},
    {"insert", "The document or documents to write, for `insertOne` and `insertMany`."},
    {"delete", R"md(The selector of `deleteOne` and `deleteMany`, which do not read `filter`.)md"},
    {"update", R"md(The update document for `updateOne` and `updateMany`, operators included (for
instance a `$set` object), or the replacement document of `findOneAndReplace`.)md"},
    {"options", R"md(Driver options for this operation, such as `projection`, `sort`, `limit` or
`upsert`. Which keys apply depends on the operation, and each is read only when it has
its exact type: `sort`, `projection` and `collation` objects, `limit`, `skip` and
`batch_size` integers, `allow_disk_use`, `upsert`, `bypass_document_validation` and
`ordered` booleans; anything else is ignored. An object or a string of JSON text.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(DocumentOperation,
                    DOCUMENT_OPERATION_FIELDS, .docs(kDocumentOperationFieldDocs))

}  // namespace corvane::config
