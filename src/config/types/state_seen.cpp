/*
 * Documents the settings of the dedupe check and attaches the texts to the StateSeen record under
 * module `state`.
 */
#include "config/types/state_seen.hpp"

namespace corvane::config {

namespace {

// The rows carry the document's names; `namespace` belongs to the member `namespace_`, which
// cannot bear the keyword itself.
constexpr std::pair<std::string_view, std::string_view> kStateSeenFieldDocs[] = {
    {"key", R"md(The key identifying the dedupe set, e.g. the name of the trigger or source.)md"},
    {"id", R"md(The id to check and record, e.g. a record's id or a hash of its content.)md"},
    {"namespace", "Namespace of the set. Default: the config's name."},
    {"ttl", R"md(Time-to-live of the set as a duration, e.g. "7d".)md"},
};

}  // namespace

CORVANE_RECORD_INFO(StateSeen, STATE_SEEN_FIELDS, .module_name("state").docs(kStateSeenFieldDocs))

}  // namespace corvane::config
