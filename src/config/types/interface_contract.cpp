/*
 * Attaches the documentation to the contract record, which an interface uses for both `accepts`
 * and `produces`, so the wording has to hold for both directions.
 */
#include "config/types/interface_contract.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kInterfaceContractDoc = R"md(What an interface accepts or returns, as a contract: a shape and an example of it.

One type serves both directions so the two sides stay symmetric, and it is named for
what an interface does rather than for HTTP: interfaces are also MQTT subscriptions,
WebSocket channels, MCP tools and cron schedules, and only one of those has a
"request". Before it, the inbound side had a derived schema plus a flat
`request_example` and the outbound side only a flat `response_example`: two different
shapes for one idea, with 299 hand-written examples across the marketplace packs that
nothing validated against reality.

Both fields are optional. The schema is derived when it can be, and the example is
best produced by promoting a recorded run rather than typing one out. `accepts`
derives its schema from the interface's assertions, `produces` from its example (or
`response_example`); the examples are shown in the generated docs.)md";

// The first string of each pair has to match a field's key in INTERFACE_CONTRACT_FIELDS; renaming
// a field there means renaming it here too.
constexpr std::pair<std::string_view, std::string_view> kInterfaceContractFieldDocs[] = {
    {"schema",
     R"md(JSON Schema for this side of the call. Derived from assertions when omitted.
For `produces`, derived from its example, or else from `response_example`.)md"},
    {"example", "A representative payload, shown in the generated docs."},
};

}  // namespace

// Carries a text for the type as a whole besides those for its fields. Both fields are left out
// when absent, so a contract with only an example is written with the single key `example`.
CORVANE_RECORD_INFO(InterfaceContract,
                    INTERFACE_CONTRACT_FIELDS, .doc(kInterfaceContractDoc).docs(kInterfaceContractFieldDocs))

}  // namespace corvane::config
