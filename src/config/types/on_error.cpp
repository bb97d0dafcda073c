/*
 * Ties the documentation of the OnError record to its field list: one text for the record as a
 * whole and one for each of its three keys. The numbers quoted in the texts are prose only. An
 * absent `status` or `max_per_minute` stays absent in the record, and the runner supplies the
 * value.
 */
#include "config/types/on_error.hpp"

namespace corvane::config {

namespace {

constexpr std::string_view kOnErrorDoc = R"md(A handler that runs when a run of this config fails.

It runs after the response has been decided and is never awaited, so it adds no
latency to the request that failed, and its own failure cannot change what the caller
received. A handler that fails is logged and dropped.)md";

// Each entry pairs a configuration key with its text, so a key renamed in ON_ERROR_FIELDS has to
// be renamed here too. A changed default in the runner likewise needs the "12" below changed by
// hand.
constexpr std::pair<std::string_view, std::string_view> kOnErrorFieldDocs[] = {
    {"interface", R"md(Name of an interface in this config to run as the handler. It receives a JSON body
describing what failed, and reads its fields with references such as
`a|body::interface|` and `a|body::http_code|`:

```json
{
  "config": "orders-api",
  "interface": "CreateOrder",
  "http_code": 500,
  "run_uuid": "0b9e6f3c-…",
  "at": "2026-08-22T04:15:00Z",
  "data": {}
}
```)md"},
    {"status", R"md(Which status codes count as a failure worth handling. When absent, any status
outside 2xx counts.

## Example
```yaml
status: [500, 502, 503, 504]
```)md"},
    {"max_per_minute", R"md(The most handler runs to start in any one minute, per config. Default 12.

A guard, not a tuning knob: an error handler that fires for every failing request
turns an outage into a second outage, each failing request starting another run
against a dependency that is already unhealthy. Beyond the limit the failure is still
counted and logged; only the handler is skipped.

## Example
```yaml
max_per_minute: 6
```)md"},
};

}  // namespace

CORVANE_RECORD_INFO(OnError, ON_ERROR_FIELDS, .doc(kOnErrorDoc).docs(kOnErrorFieldDocs))

}  // namespace corvane::config
