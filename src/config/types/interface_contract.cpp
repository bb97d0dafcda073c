#include "config/types/interface_contract.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kInterfaceContractDoc = R"md(What an interface accepts or returns, as a contract: a shape and an example of it.

One type serves both directions, `accepts` and `produces`, and it is named for what an
interface does rather than for HTTP: interfaces are also MQTT subscriptions, WebSocket
channels, MCP tools and cron schedules, and only one of those has a "request".

Both fields are optional. A schema left out is derived where it can be: for `accepts`
from the interface's assertions, for `produces` from its example (or
`response_example`). The examples are shown in the generated docs.)md";

constexpr std::pair<std::string_view, std::string_view> kInterfaceContractFieldDocs[] = {
    {"schema",
     R"md(JSON Schema for this side of the call. When omitted, `accepts` derives one from the
interface's assertions and `produces` from its example or `response_example`.)md"},
    {"example", "A representative payload, shown in the generated docs."},
};

}  // namespace

CORVANE_RECORD_INFO(InterfaceContract,
                    INTERFACE_CONTRACT_FIELDS, .doc(kInterfaceContractDoc).docs(kInterfaceContractFieldDocs))

}  // namespace corvane::config
