/*
 * Defines the interface record's key table and turns one interface into compact JSON text, which
 * is also searched to learn whether a run needs the raw request body. The field list in the header
 * is the shared source: it declares the members and, through the record info defined here,
 * supplies the fields that the serializer walks. The raw-body question takes the flag stored on
 * the interface first and falls back to serializing and searching, so a change to what is written
 * can also change that answer while the flag is Unknown.
 */
#include "config/types/interface.hpp"

#include "config/writing/serializer.hpp"

namespace corvane::config {

namespace {

// Entries go by the written key, not the member name: `public` here belongs to the member
// `public_`. Fields with no entry, such as `summary` or `route`, get no text from this table. Line
// breaks inside the raw strings are part of the text, so rewrapping a paragraph changes the
// documentation itself.
constexpr std::pair<std::string_view, std::string_view> kInterfaceFieldDocs[] = {
    {"capture", R"md(How much of this interface's runs to record for execution history.

Absent means `off`, which is also the default everywhere: capture is opt-in per
interface.)md"},
    {"defaults", R"md(Defaults handed to every action in this interface (see [`ActionDefaults`]). An action
that sets the field itself always wins.)md"},
    {"mqtt", R"md(MQTT trigger name. When set, this interface is triggered by an MQTT PUBLISH to the
topic `<environment>/<interface_name>/<this value>` (carried over MQTT-over-WebSocket
at `/mqtt`). The published JSON is available to the pipeline as `a|body`.)md"},
    {"ws", R"md(WebSocket marker. When set (to any value), this interface is reachable over WebSocket at
`/ws/<org>/<environment>/<interface_name>`; each inbound JSON text frame runs the
interface and the result is sent back over the same socket.)md"},
    {"respond", R"md(Return the HTTP response WITHOUT waiting for the actions to finish.

The run continues on the runtime exactly as it would have; only the response is early.
The caller gets `{ accepted: true, request_id }` with a 202, so anything it needs from
the run has to reach it another way: a `stream:` channel, a `ws_publish`, or a row in a
table it polls.

This stays separate from `stream:`: an SSE response streams while holding the request
open, so answering early and streaming remain independently expressible. Both the
self-hosted and the managed HTTP handler honour it.

Detached runs are capped per organisation and per node; over either cap the request is
refused with a 429 and `Retry-After: 1` rather than queued. Self-hosted sets the
per-organisation cap with `CORVANE__MAX_DETACHED_RUNS` (default 64); the per-node cap is
`CORVANE__MAX_DETACHED_RUNS_GLOBAL` (default 256).

The change that matters: the status code is committed before the work runs, so
`http_code_on_error` and every assert after this point can no longer affect what the
caller sees. A failure becomes a log line and whatever the config publishes, not a 4xx.)md"},
    {"stream", R"md(Forward a streaming action's output onward as it arrives, instead of only returning
it once the action finishes.

The action named by `from` must already be reading a stream (`stream: true` on its
`http:`); this setting says where its pieces go: a chat completion's text deltas, and
every other event of the stream. Without it the deltas are still reassembled into the
action's body, and the other events kept there, exactly as before; they are simply not
forwarded anywhere.

## Example
```yaml
stream:
  from: AskModel
  to: channel
  channel: a|body::session_id|
```)md"},
    {"subscribe_authorizer", R"md(Realtime-channel access control.

The name of an interface that is run to authorize a socket's `cx_subscribe` to a
channel. It runs with `{ "channel": "<name>" }` as `a|body` and the socket's token as
`a|headers::corvane-jwt|`; the subscribe is allowed if and only if the authorizer
returns 2xx, so its `is_valid_jwt` and claim or channel checks gate it. Unset, any
socket may subscribe to any channel of its own organisation. It fails closed: an
anonymous socket (no token) is denied.)md"},
    {"public", R"md(Public realtime opt-in.

When `true`, this WebSocket interface accepts end-user connections with no credential
at all (no organisation API key and no JWT), for non-sensitive public feeds: live
scores, status pages, public presence. Channel-level access control still applies when
a `subscribe_authorizer` is set, and the per-organisation realtime abuse floors
(publish rate, subscriptions, topics, retained messages) still bound the interface, so
open access cannot be turned against shared infrastructure. The default (unset or
`false`) requires a credential at connect.)md"},
    {"disable_fastpath", R"md(Opt this interface out of the compiled fast path (CX_FASTPATH), forcing every request through
the interpreter.

The fast path is byte-identical, so this never changes output. A fast-path attempt that
declines hands the run to the interpreter without repeating anything it already did: no
HTTP request, database write or state change fires twice. The setting remains an escape
hatch, for example for a test-harness interface whose tests always fail and which would
therefore always decline. Default (unset): the fast path is allowed.)md"},
    {"accepts", R"md(What this interface ACCEPTS: the shape of the payload its trigger delivers, and
an example of it.

The field is transport-neutral: an interface may be an HTTP endpoint, an MQTT
subscription, a WebSocket channel, an MCP tool or a cron schedule, and "request" fits
only one of those. A schedule accepts nothing and omits it; an MQTT interface accepts
the message published to its topic. When absent, the schema is derived from the
interface's `assert` tests, so this only needs filling in to override the derivation
or to add an example.)md"},
    {"produces", R"md(What this interface PRODUCES: the shape of its result, and an example of it.

For an HTTP interface that is the response body, for a schedule what the run yielded,
for MQTT or WebSocket what the interface publishes. It documents the payload only;
`response` next to it stays the HTTP response behaviour (status codes, headers,
fall-backs).)md"},
    {"request_example", R"md(Example request body shown in generated API documentation.

DEPRECATED: use `accepts: { example: … }`. Still read so existing configs keep
working; `accepts.example` wins when both are present. (An interface has no
`request` key, so the example goes in `accepts`.))md"},
    {"response_example", R"md(Example successful response body shown in generated API documentation.

DEPRECATED: use `produces: { example: … }`. Still read so existing configs keep
working; `produces.example` wins when both are present. (`response` holds the HTTP
response behaviour and takes no example, so the example goes in `produces`.))md"},
    {"notes", R"md(Additional free-form documentation notes shown under the endpoint description.)md"},
    {"network", R"md(Network access-control policy for this interface (IP/geo/ASN/rate-limit).
Inherits and tightens the config-wide `network` policy unless `inherit: false`.
Evaluated before any actions run; denied requests get the `on_deny` response.)md"},
    {"mcp", R"md(Expose this interface as an MCP tool (opt-in). When set with `enabled: true`,
the interface is listed by the MCP server (`tools/list`) and callable via
`tools/call`, reusing the interface's existing in-config auth assertions.
Absence = not exposed, so admin/sensitive interfaces simply omit this field.)md"},
};

}  // namespace

// The run-time members (`compiled`, `roads`, `uses_raw_body` and the others beside them) are
// declared outside INTERFACE_FIELDS, so a loop over the record's fields does not meet them. Moving
// one into the list would make it part of the configuration's readable and written form.
CORVANE_RECORD_INFO(Interface, INTERFACE_FIELDS, .docs(kInterfaceFieldDocs))

WriteStatus serialize_interface_to_json(const Interface& interface, std::string& out) {
  // The text is built in a serializer of its own and joined to `out` only at the end, so an early
  // return on failure leaves `out` exactly as the caller passed it.
  JsonTextSerializer s;
  if (auto st = s.begin_map(); !st) return st;
  // The order of INTERFACE_FIELDS fixes the order of the keys, so moving an entry there changes
  // the text of an otherwise equal interface.
  for (const auto& field : Interface::record_info().fields) {
    const bool absent = field.is_absent(&interface);
    // Absence alone does not drop a key; the field must also be marked as omitted. With neither
    // `summary` nor `method` set, `summary` goes on to be written as null while `method` is
    // skipped. The test has to come before the key is written, since a key without a value would
    // not be valid JSON.
    if (absent && field.presence == Presence::Omitted) continue;
    if (auto st = s.key(field.key); !st) return st;
    // The key is already out, so one value must follow. An absent field that gets this far is
    // written as an explicit null and its own writer is not called.
    if (auto st = absent ? s.null() : field.write(&interface, s); !st) return st;
  }
  if (auto st = s.end_map(); !st) return st;
  // Appends, so whatever `out` held before stays in front; a caller that reuses a buffer has to
  // clear it first.
  out += s.take();
  return {};
}

// With the flag settled this costs one comparison. While it is Unknown the whole interface is
// serialized again on each call, because the interface is const here and the answer is not stored.
bool wants_raw_body(const Interface& interface) {
  switch (interface.uses_raw_body) {
    case RawBodyUse::Yes: return true;
    case RawBodyUse::No: return false;
    case RawBodyUse::Unknown: break;
  }
  std::string text;
  // An interface that cannot be written is answered with false, the same as one whose text does
  // not name the raw body.
  if (!serialize_interface_to_json(interface, text)) return false;
  // The search covers the whole text rather than chosen fields: `a|raw_body|` in an action's
  // setting counts, and so does the bare word in `notes`. The name has no character that JSON must
  // escape, so it stands in the text as it was configured.
  return text.find("raw_body") != std::string::npos;
}

}  // namespace corvane::config
