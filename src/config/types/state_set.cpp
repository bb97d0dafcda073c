/*
 * Documents the settings of storing a state value and attaches the texts to the StateSet record
 * under module `state`.
 */
#include "config/types/state_set.hpp"

namespace corvane::config {

namespace {

// A change to how `ttl` or `expected_version` works has to be repeated in these texts, since they
// are prose and nothing checks them.
constexpr std::pair<std::string_view, std::string_view> kStateSetFieldDocs[] = {
    {"key", "The state key."},
    {"value", "The value to store."},
    {"namespace", "Namespace of the key. Default: the config's name."},
    {"ttl", R"md(Time-to-live of the stored value as a duration, e.g. "1h", "30m", "7d". Without it the
value does not expire.)md"},
    {"expected_version", R"md(Optimistic concurrency: write only when the stored version equals this number. `0`
requires that the key does not exist yet. `advance` ignores it.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(StateSet, STATE_SET_FIELDS, .module_name("state").docs(kStateSetFieldDocs))

}  // namespace corvane::config
