/*
 * Gives the callback-wait settings their record info, with a text for the record and one for each
 * field.
 */
#include "config/types/wait_for_callback.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kWaitForCallbackDoc = R"md(Wait for something outside to call back before continuing.

It needs a durable run store, the same as a long `delay`: managed mode has one, a
self-hosted server needs `CORVANE__DATABASE_URL`. Without a store the wait is refused
rather than becoming an in-process pause that a restart would lose.)md";

// Both fields are plain strings in the record, not optionals, in line with the rule that no wait
// is unbounded. The token works as a bearer secret: holding it is enough to resume the run, so
// treat it like a password in logs and output.
constexpr std::pair<std::string_view, std::string_view> kWaitForCallbackFieldDocs[] = {
    {"token", R"md(The secret that identifies this wait. Anyone holding it can resume the run, so it
must be unguessable: mint it in an earlier action with `a|uuid|` rather than using
something predictable such as an order number.)md"},
    {"timeout", R"md(How long to wait before giving up, as a duration (e.g. "7d", "2h"). There is no
unbounded wait: a wait nobody answers would hold a stored row forever. When the time
runs out the action fails, so the actions after it do not run and the expiry is
visible instead of passing for an approval.)md"},
};

}  // namespace

CORVANE_RECORD_INFO(WaitForCallback,
                    WAIT_FOR_CALLBACK_FIELDS, .doc(kWaitForCallbackDoc).docs(kWaitForCallbackFieldDocs))

}  // namespace corvane::config
