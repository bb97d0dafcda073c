/*
 * Supplies the texts that document the `only_new` settings and attaches them to the OnlyNew record
 * together with its field list. Nothing is filtered here; the texts describe behaviour that the
 * record merely configures.
 */
#include "config/types/only_new.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kOnlyNewDoc = R"md(Filter the action's `input` (a list, or a single record, which counts as a list of one)
down to the records this config has not seen before.

Each record's identity is worked out, only records with a new identity are passed on,
and they are recorded as seen on the way, in a single state write for the whole page.)md";

// Entries go by the configuration key, not the C++ member: the member `namespace_` is documented
// as "namespace", the spelling its `.key(...)` sets. The defaults named here (`.id`, the config's
// name, `true`) are not stored by the record, whose optional fields stay empty when the key is
// left out.
constexpr std::pair<std::string_view, std::string_view> kOnlyNewFieldDocs[] = {
    {"id", R"md(A jq expression that selects each record's identity. Default `.id`. Whatever it
returns is compared as text, so a number, a string or a composite all work; use a
composite when no single field is unique: `.user_id + "/" + .updated_at`. A filter
that does not compile or fails on a record, or gives a record null (a missing field)
or an empty text, fails the action, which then passes on no record: a misspelt field
cannot hand the same records on again at every run.)md"},
    {"key", R"md(The dedupe set identities are remembered in. Two actions that use the same key share
their memory.)md"},
    {"namespace", "Namespace of the set. Default: the config's name."},
    {"ttl", R"md(How long an identity stays remembered, e.g. `30d`. Without it an identity stays until
the set's size cap evicts it (the newest 5000 ids are kept). Choose a value slightly
longer than the window in which a source can present a record again: too short and
records are handled twice; too long only costs storage.)md"},
    {"skip_when_empty", R"md(Skip this action, and everything that depends on it, when nothing is new. Default
`true`. A skip is how the engine already says a poll found nothing to act on:
dependants do not run, and the outcome is reported as a skip, not a failure. With
`false` the action succeeds with an empty list instead, for pipelines whose later
steps must run regardless.)md"},
};

}  // namespace

// The record text and the field table are views of string literals, which have static storage, so
// they stay valid for as long as the program runs.
CORVANE_RECORD_INFO(OnlyNew, ONLY_NEW_FIELDS, .doc(kOnlyNewDoc).docs(kOnlyNewFieldDocs))

}  // namespace corvane::config
